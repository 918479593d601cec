#include "attributes.h"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace {

// Calls `get(buffer, size)` with a buffer as large as it asks for, again
// while the attribute grows between the two calls; false when it fails.
template <class Get>
bool ReadAll(Get get, std::vector<char>& into) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return false;
    into.resize(static_cast<std::size_t>(size));
    const ssize_t n = get(into.data(), into.size());
    if (n >= 0) {
      into.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool IsAccessControlList(std::string_view name) { return name.starts_with("system.posix_acl_"); }

}  // namespace

bool CopyAttributes(int from, int to) {
  std::vector<char> names;
  // A filesystem without extended attributes has none to copy.
  if (!ReadAll([from](char* b, std::size_t n) { return flistxattr(from, b, n); }, names))
    return true;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    const std::string_view view(name);
    at += view.size() + 1;
    const bool copied =
        ReadAll([from, name](char* b, std::size_t n) { return fgetxattr(from, name, b, n); },
                value) &&
        fsetxattr(to, name, value.data(), value.size(), 0) == 0;
    if (!copied && IsAccessControlList(view)) return false;
  }
  return true;
}
