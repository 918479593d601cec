// One test case's own folder, and what its files are: their bytes, status,
// permission bits and extended attributes.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "folder.h"

// Resolves each name against `dir`, which it neither creates nor removes, and asks the filesystem
// afresh on every call.
struct Place {
  std::string dir;

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    WriteFile(Path(name), bytes);
  }
  std::string Read(const std::string& name) const { return ReadFile(Path(name)); }
  struct stat Stat(const std::string& name) const {
    struct stat st {};
    // Describes a symbolic link itself, not its target; on failure `st` stays zeroed, so Mode
    // gives 0.
    lstat(Path(name).c_str(), &st);
    return st;
  }
  // Drops the file type but keeps set-ID and sticky bits: 0104755 gives 04755.
  mode_t Mode(const std::string& name) const { return Stat(name).st_mode & 07777; }
  std::string Attribute(const std::string& name, const char* attribute) const {
    std::string value(4096, '\0');
    const ssize_t n = getxattr(Path(name).c_str(), attribute, value.data(), value.size());
    // An empty attribute gives "", a failed read "(none)".
    return n < 0 ? "(none)" : value.substr(0, static_cast<std::size_t>(n));
  }
  void Own(const std::string& name, uid_t uid, gid_t gid, mode_t mode) const {
    // chown goes first because it can clear set-ID bits that chmod then sets.
    if (chown(Path(name).c_str(), uid, gid) != 0 || chmod(Path(name).c_str(), mode) != 0)
      throw std::runtime_error("cannot own " + name);
  }
};
