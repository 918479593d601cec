// Every way of naming the output, run on the program as a process: what is
// written where, which status comes back, and that the original stays whole
// and no temporary file is left whenever the rebuild does not succeed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/example.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/place.h"
#include "support/process.h"
#include "support/sha256.h"
#include "support/texts.h"

namespace fs = std::filesystem;
using patch::Builder;
using process::Result;

namespace {

using example::kNew;
using example::kOriginal;
using example::kPatch;
const std::string kCannotOpen = "Could not open output file for writing.\n";
const std::string kOriginalIsStdout =
    "Standard output is the original file; name it as the output file to patch it in place.\n";
const std::string kPatchIsStdout =
    "Standard output is the patch file; name it as the output file to patch it in place.\n";
const std::string kTooLarge = "Could not write output file: File too large.\n";

// The unprivileged user that cases needing another user run as, and a
// group that no user has, for the group cases.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 45678;

// A POSIX access control list as the kernel stores it in the extended
// attribute system.posix_acl_access (version 2, little-endian entries).
std::string AccessControlList(
    std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  std::string bytes{'\x02', '\0', '\0', '\0'};
  auto put = [&bytes](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>(v >> (8 * i));
  };
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return bytes;
}

constexpr std::uint32_t kNoId = 0xFFFFFFFF;
// One more user may write; the group entry may only read; the mask, which
// the group bits of the mode show, lets the extra user write.
const std::string kAcl = AccessControlList(
    {{0x01, 6, kNoId}, {0x02, 6, kUser}, {0x04, 4, kNoId}, {0x10, 6, kNoId}, {0x20, 4, kNoId}});
constexpr const char* kAclName = "system.posix_acl_access";

// File capabilities as the kernel stores them in security.capability
// (version 2, effective, CAP_NET_BIND_SERVICE permitted).
const std::string kCapability{
    "\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    20};
constexpr const char* kCapabilityName = "security.capability";

// What a case needs beyond the program: root to give files away, root where
// mounts are allowed, another user (through setpriv, as root), root that
// may make a user namespace whose root is root (unshare -r), a free loop
// device, root where files may carry capabilities, strace, the preloaded
// shim (not under a wrapper), and that with access control lists on /tmp.
enum class Needs {
  kNothing,
  kRoot,
  kMount,
  kOtherUser,
  kUserNamespace,
  kLoop,
  kCapability,
  kStrace,
  kShim,
  kAcl
};

struct Case {
  std::string what;  // also the name of the case's folder
  Needs needs;
  std::function<void(const Place&)> setup;  // after G, P and want are written
  std::string command;                      // for /bin/sh, in the folder
  int status;
  std::string err;
  std::function<void(const Place&)> check;
  // Another user, as setpriv takes them: by default with only their own group.
  std::vector<std::string> as = {"--reuid=" + std::to_string(kUser),
                                 "--regid=" + std::to_string(kUser), "--clear-groups"};
};

void Nothing(const Place&) {}

// The original as it was, and every other file untouched.
void Intact(const Place& p) {
  EXPECT_EQ(p.Read("G"), kOriginal);
  EXPECT_EQ(p.Read("P"), kPatch);
}

void Rebuilt(const Place& p) { EXPECT_EQ(p.Read("G"), kNew); }

// The patch with the original held in it: output larger than the limit of a
// run that sets "ulimit -f 1" (512 bytes).
const std::string kGrowing = Builder().Ins().Data(std::string(4096, 'g')).bytes();

// In the folder "fs" of the case, a small filesystem of its own.
std::function<void(const Place&)> Mounted(const std::string& options, const std::string& original,
                                          const std::string& patch) {
  return [options, original, patch](const Place& p) {
    fs::create_directory(p.Path("fs"));
    if (mount("tmpfs", p.Path("fs").c_str(), "tmpfs", 0, options.c_str()) != 0)
      throw std::runtime_error("cannot mount a tmpfs");
    p.Write("fs/G", original);
    p.Write("fs/P", patch);
  };
}

// A named output that is neither input: replaced whole when the run
// succeeds, left exactly as it was (or still absent) after every failure
// and signal, and written in place, which -v says, only where a rename
// cannot replace it without harm.
std::vector<Case> NamedOutputCases() {
  const std::string results =
      "Rebuilt 9 bytes: 7 copied, 2 inserted, 0 modified; 1 skipped, 0 stepped back.\n"
      "The patch carries no check.\n";
  const std::string seek = Builder().Eql(2).Bkt(3).bytes();
  const std::string seek_failed = "Could not position on original file (seek back 3).\n";
  // The output "out" as it stood before the run: its inode noted in "ino".
  const auto existing = [](const Place& p) {
    p.Write("out", "kept");
    chmod(p.Path("out").c_str(), 0640);
    p.Write("ino", std::to_string(p.Stat("out").st_ino));
  };
  const auto same_file = [](const Place& p) {
    return std::to_string(p.Stat("out").st_ino) == p.Read("ino");
  };
  const auto kept = [same_file](const Place& p) {
    EXPECT_EQ(p.Read("G"), kOriginal);
    EXPECT_EQ(p.Read("out"), "kept");
    EXPECT_TRUE(same_file(p)) << "the output is another file";
    EXPECT_EQ(p.Mode("out"), 0640U);
    EXPECT_FALSE(fs::exists(p.Path("out.morvik-resume")));
  };
  const auto absent = [](const Place& p) {
    EXPECT_EQ(p.Read("G"), kOriginal);
    EXPECT_FALSE(fs::exists(p.Path("out")));
    EXPECT_FALSE(fs::exists(p.Path("out.morvik-resume")));
  };
  const auto replaced = [same_file](const Place& p) {
    EXPECT_EQ(p.Read("out"), kNew);
    EXPECT_FALSE(same_file(p)) << "the output was rewritten in place";
  };
  const auto rewritten = [same_file](const Place& p) {
    EXPECT_EQ(p.Read("out"), kNew);
    EXPECT_TRUE(same_file(p)) << "the output is another file";
  };
  const auto both = [](auto a, auto b) {
    return [a, b](const Place& p) {
      a(p);
      b(p);
    };
  };
  const auto owned_by = [](uid_t uid, gid_t gid, mode_t mode) {
    return [uid, gid, mode](const Place& p) {
      EXPECT_EQ(p.Stat("out").st_uid, uid);
      EXPECT_EQ(p.Stat("out").st_gid, gid);
      EXPECT_EQ(p.Mode("out"), mode);
    };
  };
  const auto patch = [](const std::string& bytes) {
    return [bytes](const Place& p) { p.Write("P", bytes); };
  };
  // A patch through a pipe that the shell holds open while it sends a
  // signal, once the output's temporary file is there.
  const auto split_patch = [](const Place& p) {
    mkfifo(p.Path("pf").c_str(), 0600);
    p.Write("p1", Builder().Eql(3).bytes());
  };
  const auto signal_midway = [](const std::string& signal, const std::string& run) {
    return run + " G pf out & pid=$!; exec 3>pf; cat p1 >&3; i=0; until ls morvik-tmp.* " +
           ">/dev/null 2>&1 || [ $((i+=1)) -gt 500 ]; do sleep 0.01; done; kill -" + signal +
           " $pid; exec 3>&-; wait $pid 2>/dev/null";
  };
  const auto traced_at_length = [](const Place& p) {
    Builder many;
    for (int i = 0; i < 20000; ++i) many.Eql(1).Bkt(1);
    p.Write("P", many.bytes());
  };
  // A first run of --resume stopped by SIGTERM once its checkpoint is kept,
  // the patch's first piece read; then the whole patch is in "whole".
  const std::string first_piece = Builder().Ins().Data(std::string(70000, 'q')).bytes();
  const auto resumable = [first_piece](const Place& p) {
    mkfifo(p.Path("pf").c_str(), 0600);
    p.Write("p1", first_piece);
  };
  const auto interrupted = [](const std::string& output) {
    return "$M --resume G pf " + output +
           " 2>/dev/null & pid=$!; exec 3>pf; cat p1 >&3; i=0; until [ -e " + output +
           ".morvik-resume ] || [ $((i+=1)) -gt 500 ]; do sleep 0.01; done; kill -TERM " +
           "$pid; exec 3>&-; wait $pid 2>/dev/null; [ $? -eq " + std::to_string(128 + SIGTERM) +
           " ] || exit 99; ";
  };
  const std::string ends_badly = Builder().Bkt(1000).bytes();

  struct Failure {
    std::string what;
    std::function<void(const Place&)> setup;
    std::string command;
    int status;
    std::string err;
  };
  const Failure failures[] = {
      {"seek", patch(seek), "$M G P out", 5, seek_failed},
      {"short-original", patch(Builder().Eql(2).Ins().Data("x").Eql(7).bytes()), "$M G P out", 6,
       "Original file ended during a copy of 7 bytes (wrong original file?).\n"},
      {"truncated-patch", patch(Builder().Eql(2).Raw("\xA7\xA3\xFD\x00").bytes()), "$M G P out", 6,
       "Patch file ends inside an operation (truncated patch?).\n"},
      {"corrupt-compressed-patch", patch("\x1F\x8B\x08garbage, not deflate"), "$M G P out", 7,
       "Could not read patch file: it starts as a gzip stream but does not decompress: unknown "
       "header flags set; --raw-patch (morvik_set_raw_patch) reads it as it is.\n"},
      {"digest-mismatch", Nothing, "$M --output-sha256=" + std::string(64, '0') + " G P out", 8,
       "Rebuilt file does not match the expected SHA-256 (it is " + Sha256(kNew) + ").\n"},
      {"file-size-limit", patch(kGrowing), "ulimit -f 1; $M G P out", 7, kTooLarge},
      {"terminated", split_patch, signal_midway("TERM", "$M"), 128 + SIGTERM, ""},
      // A background job of the shell ignores SIGINT unless told otherwise.
      {"interrupted", split_patch, signal_midway("INT", "env --default-signal=INT $M"),
       128 + SIGINT, ""},
      {"hung-up", split_patch, signal_midway("HUP", "$M"), 128 + SIGHUP, ""},
      {"reader-gone", traced_at_length,
       "{ $M -d -vvv G P out; echo $? >status; } | head -c 10 >/dev/null; exit $(cat status)",
       128 + SIGPIPE, ""},
      {"keeping-checkpoints", patch(seek), "$M --resume G P out", 5, seek_failed},
      // The run that goes on from a checkpoint fails: the target is not
      // replaced, and the kept file goes with the checkpoint.
      {"resumed",
       [resumable, ends_badly](const Place& p) {
         resumable(p);
         p.Write("bad", ends_badly);
       },
       interrupted("out") + "cat p1 bad >whole; $M --resume G whole out", 5,
       "Could not position on original file (seek back 1000).\n"},
  };
  std::vector<Case> cases;
  for (const Failure& f : failures) {
    cases.push_back({"fails-" + f.what + "-over-existing", Needs::kNothing, both(existing, f.setup),
                     f.command, f.status, f.err, kept});
    cases.push_back({"fails-" + f.what + "-new-name", Needs::kNothing, f.setup, f.command, f.status,
                     f.err, absent});
  }

  // The swapped arguments of "morvik old new patch": the new file, read as
  // a patch, fails, and the patch stays whole.
  const std::string swapped_new = "text" + Builder().Eql(1000).bytes();
  const std::string swapped_patch = Builder().Ins().Data(swapped_new).bytes();
  cases.push_back({"patch-and-new-swapped", Needs::kNothing,
                   [=](const Place& p) {
                     p.Write("N", swapped_new);
                     p.Write("out", swapped_patch);
                     p.Write("ino", std::to_string(p.Stat("out").st_ino));
                   },
                   "$M G N out", 6,
                   "Original file ended during a copy of 1000 bytes (wrong original file?).\n",
                   [=](const Place& p) {
                     EXPECT_TRUE(p.Read("out") == swapped_patch);
                     EXPECT_TRUE(same_file(p));
                   }});

  const auto with_acl = [](const Place& p) {
    if (setxattr(p.Path("out").c_str(), kAclName, kAcl.data(), kAcl.size(), 0) != 0 ||
        setxattr(p.Path("out").c_str(), "user.note", "kept", 4, 0) != 0)
      throw std::runtime_error("cannot set extended attributes");
  };
  const auto two_links = [existing](const Place& p) {
    existing(p);
    fs::create_hard_link(p.Path("out"), p.Path("out2"));
  };
  const std::string two_links_said =
      "Writing out in place: it has 2 hard links, so a failed run leaves it partly rewritten.\n";
  const std::string folder_said =
      "Writing out in place: its folder lets no new file take its name, so a failed run leaves it "
      "partly rewritten.\n";
  // The case's folder as another user meets it: `mode`, root's.
  const auto folder = [](mode_t mode) {
    return [mode](const Place& p) {
      if (chmod(p.dir.c_str(), mode) != 0) throw std::runtime_error("chmod");
    };
  };
  const auto owned = [existing](uid_t uid, mode_t mode) {
    return [existing, uid, mode](const Place& p) {
      existing(p);
      p.Own("out", uid, uid, mode);
    };
  };
  using N = Needs;
  const std::vector<Case> more = {
      // Replaced whole: a new file, with the old one's mode, attributes,
      // access control list and owner; -v has nothing more to say.
      {"output-replaced", N::kNothing, existing, "$M -v G P out", 0, kGreeting + results,
       both(replaced, owned_by(geteuid(), getegid(), 0640))},
      {"output-attributes-kept", N::kAcl, both(existing, with_acl), "$M G P out", 0, "",
       [replaced](const Place& p) {
         replaced(p);
         EXPECT_EQ(p.Attribute("out", kAclName), kAcl);
         EXPECT_EQ(p.Attribute("out", "user.note"), "kept");
         EXPECT_EQ(p.Mode("out"), 0664U) << "the group bits show the mask";
       }},
      {"output-owner-kept", N::kRoot,
       [existing](const Place& p) {
         existing(p);
         p.Own("out", kUser, kGroup, 0640);
       },
       "$M G P out", 0, "", both(replaced, owned_by(kUser, kGroup, 0640))},
      // Neither a run that is not synced (it never was in place) nor its
      // rename waits for the disk.
      {"output-not-synced", N::kStrace, existing,
       "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -qq -o trace -e trace=fsync,fdatasync "
       "$M G P out",
       0, "",
       [replaced](const Place& p) {
         replaced(p);
         EXPECT_EQ(p.Read("trace").find("sync("), std::string::npos) << p.Read("trace");
       }},
      {"new-name-not-synced", N::kStrace, Nothing,
       "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -qq -o trace -e trace=fsync,fdatasync "
       "$M G P out",
       0, "",
       [](const Place& p) {
         EXPECT_EQ(p.Read("out"), kNew);
         EXPECT_EQ(p.Read("trace").find("sync("), std::string::npos) << p.Read("trace");
       }},
      // A resumed run syncs the file it kept before the rename, and its
      // folder after: it may replace the original.
      {"resumed-in-place-synced", N::kStrace, resumable,
       interrupted("G") + "cat p1 >whole; ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -qq -o "
                          "trace -e trace=%file,fsync $M --resume G whole G",
       0, "",
       [](const Place& p) {
         EXPECT_TRUE(p.Read("G") == std::string(70000, 'q'));
         // The last rename is the file's; the one before it, its last
         // checkpoint's.
         const std::string trace = p.Read("trace");
         const std::size_t rename = trace.rfind("rename");
         ASSERT_NE(rename, std::string::npos) << trace;
         const std::size_t checkpoint = trace.rfind("rename", rename - 1);
         ASSERT_NE(checkpoint, std::string::npos) << trace;
         EXPECT_LT(trace.find("fsync(", checkpoint), rename) << "not synced before: " << trace;
         EXPECT_NE(trace.find("fsync(", rename), std::string::npos) << trace;
       }},
      // Written in place, front to back, as the rebuild goes.
      {"fifo-output", N::kNothing, [](const Place& p) { mkfifo(p.Path("ff").c_str(), 0600); },
       "cat ff >got & $M G P ff; r=$?; wait; exit $r", 0, "",
       [](const Place& p) {
         EXPECT_EQ(p.Read("got"), kNew);
         EXPECT_TRUE(fs::is_fifo(p.Path("ff")));
       }},
      {"standard-output-by-a-link", N::kNothing, existing,
       "ln -s /proc/self/fd/1 so && $M G P so >out", 0, "", rewritten},
      {"two-hard-links", N::kNothing, two_links, "$M -v G P out", 0,
       kGreeting + two_links_said + results,
       [rewritten](const Place& p) {
         rewritten(p);
         EXPECT_EQ(p.Read("out2"), kNew);
       }},
      {"two-hard-links-failed", N::kNothing, both(two_links, patch(seek)), "$M G P out", 5,
       seek_failed,
       [same_file](const Place& p) {
         EXPECT_EQ(p.Read("out"), "AB");
         EXPECT_EQ(p.Read("out2"), "AB");
         EXPECT_TRUE(same_file(p));
       }},
      // A checked output never takes its name unchecked: it is replaced
      // whole even when other links then keep the old bytes, and refused
      // where it cannot be.
      {"two-hard-links-digest-mismatch", N::kNothing, two_links,
       "$M --output-sha256=" + std::string(64, '0') + " G P out", 8,
       "Rebuilt file does not match the expected SHA-256 (it is " + Sha256(kNew) + ").\n",
       [kept](const Place& p) {
         kept(p);
         EXPECT_EQ(p.Read("out2"), "kept");
       }},
      {"two-hard-links-digest", N::kNothing, two_links,
       "$M --output-sha256=" + Sha256(kNew) + " G P out", 0, "",
       [replaced](const Place& p) {
         replaced(p);
         EXPECT_EQ(p.Read("out2"), "kept");
       }},
      {"two-hard-links-digest-resume", N::kNothing, two_links,
       "$M --resume --output-sha256=" + Sha256(kNew) + " G P out", 0, "",
       [replaced](const Place& p) {
         replaced(p);
         EXPECT_EQ(p.Read("out2"), "kept");
       }},
      {"unwritable-folder-digest", N::kOtherUser, both(owned(kUser, 0644), folder(0755)),
       "$M --output-sha256=" + Sha256(kNew) + " G P out", 4, kCannotOpen,
       [](const Place& p) { EXPECT_EQ(p.Read("out"), "kept"); }},
      {"unwritable-folder", N::kOtherUser, both(owned(kUser, 0644), folder(0755)), "$M -v G P out",
       0, kGreeting + folder_said + results, rewritten},
      {"new-name-in-unwritable-folder", N::kOtherUser, folder(0755), "$M G P out", 4, kCannotOpen,
       absent},
      // In a sticky folder, another's file may be written but not replaced.
      {"sticky-folder-others-file", N::kOtherUser, both(owned(0, 0666), folder(01777)),
       "$M -v G P out", 0, kGreeting + folder_said + results, rewritten},
      {"sticky-folder-own-file", N::kOtherUser, both(owned(kUser, 0644), folder(01777)),
       "$M -v G P out", 0, kGreeting + results, replaced},
      {"others-file-in-others-folder", N::kOtherUser, both(owned(0, 0666), folder(0777)),
       "$M -v G P out", 0, kGreeting + results, both(replaced, owned_by(kUser, kUser, 0666))},
      {"root-in-users-sticky-folder", N::kRoot,
       [owned](const Place& p) {
         owned(kUser, 0644)(p);
         if (chown(p.dir.c_str(), kUser, kUser) != 0 || chmod(p.dir.c_str(), 01777) != 0)
           throw std::runtime_error("cannot give the folder away");
       },
       "$M -v G P out", 0, kGreeting + results, both(replaced, owned_by(kUser, kUser, 0644))},
      // No inode left for the temporary file: refused before anything is
      // written, rather than written in place.
      {"no-inode-for-output", N::kMount,
       [m = Mounted("size=64k,nr_inodes=4", kOriginal, kPatch)](const Place& p) {
         m(p);
         p.Write("fs/out", "kept");
       },
       "$M fs/G fs/P fs/out", 4, kCannotOpen,
       [](const Place& p) { EXPECT_EQ(p.Read("fs/out"), "kept"); }},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

std::vector<Case> Cases() {
  const std::string digest = "--output-sha256=" + Sha256(kNew) + " ";
  // Rebuilds to 160 KiB from an original of 40 KiB: more than a 64 KiB
  // filesystem holds.
  const std::string big(40 << 10, 'b');
  const std::string growing = Builder().Eql(40 << 10).Bkt(40 << 10).Eql(40 << 10).bytes() +
                              Builder().Bkt(40 << 10).Eql(40 << 10).Bkt(40 << 10).bytes() +
                              Builder().Eql(40 << 10).bytes();
  const auto big_intact = [big, growing](const Place& p) {
    EXPECT_TRUE(p.Read("fs/G") == big);
    EXPECT_TRUE(p.Read("fs/P") == growing);
  };
  // PATH_MAX is 4096: cut there, this name would end in victim/bb.
  std::string too_long;
  for (int i = 0; i < 2043; ++i) too_long += "./";
  too_long += "victim/" + std::string(100, 'b');
  const auto victim = [](const Place& p) {
    fs::create_directory(p.Path("victim"));
    p.Write("victim/bb", "kept");
  };
  const auto victim_kept = [](const Place& p) {
    EXPECT_EQ(p.Read("victim/bb"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(p.Path("victim")), {}), 1);
  };
  const std::string n250(250, 'n');
  const auto long_name = [n250](const Place& p) { p.Write(n250, kOriginal); };
  const auto dangling = [](const Place& p) { fs::create_symlink("T", p.Path("L")); };
  const auto through_dangling = [](const Place& p) {
    EXPECT_TRUE(fs::is_symlink(p.Path("L")));
    EXPECT_EQ(p.Read("T"), kNew);
  };
  const auto k = [](const Place& p) {
    p.Write("K", kOriginal);
    chmod(p.Path("K").c_str(), 0640);
  };
  const auto k_kept = [](const Place& p) {
    EXPECT_EQ(p.Read("K"), kOriginal);
    EXPECT_EQ(p.Mode("K"), 0640U);
  };
  const auto fifo = [](const Place& p) { mkfifo(p.Path("ff").c_str(), 0600); };
  // A patch fed through a pipe that the shell holds open, so that a signal
  // can be sent while the rebuild waits for the rest.
  const auto split_patch = [](const Place& p) {
    mkfifo(p.Path("pf").c_str(), 0600);
    p.Write("p1", Builder().Eql(3).bytes());
    p.Write("p2", Builder().Ins().Data("xy").Del(1).Eql(4).bytes());
  };
  const std::string signal_midway =
      "$M G pf G & pid=$!; exec 3>pf; cat p1 >&3; "
      "i=0; until ls morvik-tmp.* >/dev/null 2>&1 || [ $((i+=1)) -gt 500 ]; do sleep 0.01; done; ";
  const std::string finish = "; cat p2 >&3; exec 3>&-; wait $pid";
  const auto private_original = [split_patch](const Place& p) {
    split_patch(p);
    chmod(p.Path("G").c_str(), 0600);
  };
  // So many operations that their trace (-vvv) overfills any pipe.
  const auto traced_at_length = [](const Place& p) {
    Builder many;
    for (int i = 0; i < 20000; ++i) many.Eql(1).Bkt(1);
    p.Write("P", many.bytes());
  };
  // A loop device over a 64 KiB image that starts with the original.
  const std::string image = kOriginal + std::string((64 << 10) - kOriginal.size(), '\0');
  const auto decoy = [](const Place& p) { p.Write("G (deleted)", "decoy"); };
  const auto in_folder = [](const Place& p) {
    fs::create_directory(p.Path("sub"));
    fs::create_symlink("T", p.Path("sub/L"));
  };
  // A link text longer than the first guess at its length.
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "./";
  long_text += "T";
  const auto with_acl = [](const Place& p) {
    if (setxattr(p.Path("G").c_str(), kAclName, kAcl.data(), kAcl.size(), 0) != 0 ||
        setxattr(p.Path("G").c_str(), "user.note", "kept", 4, 0) != 0)
      throw std::runtime_error("cannot set extended attributes");
  };
  const auto acl_kept = [](const Place& p) {
    EXPECT_EQ(p.Attribute("G", kAclName), kAcl);
    EXPECT_EQ(p.Mode("G"), 0664U) << "the group bits show the mask";
  };
  const auto users_folder = [](const Place& p) {
    if (chown(p.dir.c_str(), kUser, kUser) != 0) throw std::runtime_error("chown");
  };
  const auto owned_by = [](uid_t uid, gid_t gid, mode_t mode) {
    return [uid, gid, mode](const Place& p) {
      EXPECT_EQ(p.Stat("G").st_uid, uid);
      EXPECT_EQ(p.Stat("G").st_gid, gid);
      EXPECT_EQ(p.Mode("G"), mode);
    };
  };
  const auto both = [](auto a, auto b) {
    return [a, b](const Place& p) {
      a(p);
      b(p);
    };
  };

  using N = Needs;
  std::vector<Case> cases = {
      // Standard output that is an input: nothing written, not even with -d.
      {"stdout-is-original", N::kNothing, Nothing, "$M G P 1<>G", 4, kOriginalIsStdout, Intact},
      {"dash-is-original", N::kNothing, Nothing, "$M G P - 1<>G", 4, kOriginalIsStdout, Intact},
      {"stdin-and-stdout-original", N::kNothing, Nothing, "$M - P <G 1<>G", 4, kOriginalIsStdout,
       Intact},
      {"messages-on-original", N::kNothing, Nothing, "$M -d -v G P 1<>G", 4, kOriginalIsStdout,
       Intact},
      {"stdout-is-patch", N::kNothing, Nothing, "$M G P 1<>P", 4, kPatchIsStdout, Intact},
      {"stdout-is-shared-input", N::kNothing, Nothing, "$M - - <P 1<>P", 4, kOriginalIsStdout,
       Intact},
      {"stdout-elsewhere", N::kNothing, Nothing, "$M - P <G >out && cmp -s out want", 0, "",
       Intact},
      // A character device may be both an input and standard output.
      {"stdout-and-patch-character-device", N::kNothing, Nothing, "$M G - </dev/null >/dev/null", 0,
       "", Intact},
      // A named pipe as original and output is refused at once.
      {"fifo-original-and-output", N::kNothing, fifo,
       "exec 3<>ff; cat G >&3; timeout 10 $M ff P ff", 4, kCannotOpen, Intact},
      {"fifo-patch-and-output", N::kNothing, fifo, "exec 3<>ff; cat P >&3; timeout 10 $M G ff ff",
       4, kCannotOpen, Intact},
      // No name is cut short: one the system refuses is refused.
      {"too-long-name", N::kNothing, victim, "$M G P " + too_long, 4, kCannotOpen, victim_kept},
      {"too-long-name-digest", N::kNothing, victim, "$M " + digest + "G P " + too_long, 4,
       kCannotOpen, victim_kept},
      // The digest changes nothing about where the output goes.
      {"slash-after-file", N::kNothing, k, "$M G P K/", 4, kCannotOpen, k_kept},
      {"slash-after-file-digest", N::kNothing, k, "$M " + digest + "G P K/", 4, kCannotOpen,
       k_kept},
      {"dangling-link", N::kNothing, dangling, "$M G P L", 0, "", through_dangling},
      // A link to a file stays a link: the file it leads to takes the output,
      // as morvik-diff's patch file does.
      {"link-to-a-file", N::kNothing,
       [dangling](const Place& p) {
         dangling(p);
         p.Write("T", "old");
       },
       "$M G P L", 0, "", through_dangling},
      {"dangling-link-digest", N::kNothing, dangling, "$M " + digest + "G P L", 0, "",
       through_dangling},
      // A link's text is taken from the link's own folder, at any length.
      {"dangling-link-in-folder-digest", N::kNothing, in_folder, "$M " + digest + "G P sub/L", 0,
       "",
       [](const Place& p) {
         EXPECT_EQ(p.Read("sub/T"), kNew);
         EXPECT_FALSE(fs::exists(p.Path("T")));
       }},
      {"long-link-text-digest", N::kNothing,
       [long_text](const Place& p) { fs::create_symlink(long_text, p.Path("L")); },
       "$M " + digest + "G P L", 0, "", through_dangling},
      // A new file gets what a plain open gives it.
      {"new-name-digest-umask", N::kNothing, Nothing, "umask 002; $M " + digest + "G P new", 0, "",
       [](const Place& p) {
         EXPECT_EQ(p.Read("new"), kNew);
         EXPECT_EQ(p.Mode("new"), 0664U);
       }},
      // Names up to the longest the system takes.
      {"long-name-in-place", N::kNothing, long_name, "$M " + n250 + " P " + n250, 0, "",
       [n250](const Place& p) { EXPECT_EQ(p.Read(n250), kNew); }},
      {"long-name-digest", N::kNothing, long_name,
       "$M " + digest + "G P " + n250 + " && $M " + digest + "G P " + std::string(255, 'm'), 0, "",
       [n250](const Place& p) {
         EXPECT_EQ(p.Read(n250), kNew);
         EXPECT_EQ(p.Read(std::string(255, 'm')), kNew);
       }},
      // Ways of naming the original as the output.
      {"in-place-dot-slash", N::kNothing, Nothing, "$M ./G P ./G", 0, "", Rebuilt},
      {"in-place-absolute", N::kNothing, Nothing, "$M \"$PWD/G\" P \"$PWD/G\"", 0, "", Rebuilt},
      {"in-place-through-link", N::kNothing,
       [](const Place& p) { fs::create_symlink("G", p.Path("L")); }, "$M G P L", 0, "",
       [](const Place& p) {
         Rebuilt(p);
         EXPECT_TRUE(fs::is_symlink(p.Path("L")));
       }},
      {"in-place-proc-fd", N::kNothing, Nothing, "$M G P /proc/self/fd/3 3<G", 0, "", Rebuilt},
      {"in-place-proc-fd-digest", N::kNothing, Nothing, "$M " + digest + "G P /proc/self/fd/3 3<G",
       0, "", Rebuilt},
      {"in-place-standard-output-by-a-link", N::kNothing, Nothing, "ln -s /proc/self/fd/1 so && $M G P so 1<>G", 0, "",
       Rebuilt},
      {"in-place-on-patch", N::kNothing, Nothing, "$M G P P", 0, "",
       [](const Place& p) {
         EXPECT_EQ(p.Read("G"), kOriginal);
         EXPECT_EQ(p.Read("P"), kNew);
       }},
      // A deleted file reached through /proc names "G (deleted)" as its
      // target, which is another file.
      {"in-place-deleted-through-proc-fd", N::kNothing, decoy,
       "exec 3<G; rm G; $M /proc/self/fd/3 P /proc/self/fd/3; r=$?; cat <&3 >after; exit $r", 4,
       kCannotOpen,
       [](const Place& p) {
         EXPECT_EQ(p.Read("G (deleted)"), "decoy");
         EXPECT_EQ(p.Read("after"), kOriginal);
         EXPECT_EQ(p.Read("P"), kPatch);
       }},
      // The temporary file that replaces a private file is private while it
      // is written.
      {"temporary-of-private-file", N::kNothing, private_original,
       "umask 022; " + signal_midway + "stat -c %a morvik-tmp.* >mode" + finish, 0, "",
       [](const Place& p) {
         Rebuilt(p);
         EXPECT_EQ(p.Mode("G"), 0600U);
         EXPECT_EQ(p.Read("mode"), "600\n");
       }},
      // Signals: ignored ones stay ignored (nohup, a background job), and
      // one that comes while the rename is under way changes nothing.
      {"hangup-ignored", N::kNothing, split_patch,
       "trap '' HUP; " + signal_midway + "kill -HUP $pid" + finish, 0, "", Rebuilt},
      {"interrupt-of-background-job", N::kNothing, split_patch,
       signal_midway + "kill -INT $pid" + finish, 0, "", Rebuilt},
      // Signals that end the run leave the target as it was.
      {"terminated-midway", N::kNothing, split_patch,
       signal_midway + "kill -TERM $pid; exec 3>&-; wait $pid 2>/dev/null", 128 + SIGTERM, "",
       Intact},
      // While the writer's thread holds rebuilt bytes: a signal that ends
      // the run leaves the target as it was, or ends a write that waits on
      // a reader that reads nothing.
      {"terminated-while-writing", N::kNothing,
       [split_patch](const Place& p) {
         split_patch(p);
         p.Write("p1", Builder().Ins().Data(std::string(1300 << 10, 'q')).bytes());
       },
       "$M " + digest +
           "G pf G & pid=$!; exec 3>pf; cat p1 >&3; i=0; "
           "until [ -s \"$(ls morvik-tmp.* 2>/dev/null)\" ] || [ $((i+=1)) -gt 500 ]; do sleep "
           "0.01; "
           "done; kill -TERM $pid; exec 3>&-; wait $pid 2>/dev/null",
       128 + SIGTERM, "", Intact},
      {"terminated-while-the-reader-waits", N::kNothing,
       [](const Place& p) {
         p.Write("G", std::string(40 << 10, 'b'));
         Builder many;
         for (int i = 0; i < 50; ++i) many.Eql(40 << 10).Bkt(40 << 10);
         p.Write("P", many.bytes());
         mkfifo(p.Path("ff").c_str(), 0600);
       },
       "sleep 30 <ff & r=$!; $M G P ff & pid=$!; sleep 0.3; kill -TERM $pid; "
       "wait $pid 2>/dev/null; s=$?; kill $r; wait $r 2>/dev/null; exit $s",
       128 + SIGTERM, "",
       [](const Place& p) { EXPECT_EQ(p.Read("G"), std::string(40 << 10, 'b')); }},
      {"trace-reader-gone", N::kNothing, traced_at_length,
       "{ $M -d -vvv G P G; echo $? >status; } | head -c 10 >/dev/null", 0, "",
       [](const Place& p) {
         EXPECT_EQ(p.Read("G"), kOriginal);
         EXPECT_EQ(p.Read("status"), std::to_string(128 + SIGPIPE) + "\n");
       }},
      {"signal-during-rename", N::kStrace, Nothing,
       // LeakSanitizer cannot run under ptrace.
       "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -f -qq -o /dev/null -e "
       "'inject=/^rename:delay_exit=500000' "
       "sh -c 'echo $$ >pid; exec \"$@\"' sh $M G P G & s=$!; "
       "i=0; until cmp -s G want || [ $((i+=1)) -gt 1000 ]; do sleep 0.005; done; "
       "kill -TERM $(cat pid); wait $s",
       0, "", Rebuilt},
      // The rename is synced to disk: its folder is, after it.
      {"folder-synced-after-rename", N::kStrace, Nothing,
       "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -qq -o trace -e trace=%file,fsync $M G "
       "P G",
       0, "",
       [](const Place& p) {
         Rebuilt(p);
         const std::string trace = p.Read("trace");
         const std::size_t rename = trace.find("rename");
         ASSERT_NE(rename, std::string::npos) << trace;
         EXPECT_NE(trace.find("fsync(", rename), std::string::npos) << trace;
       }},
      // The file-size limit fails the write.
      {"file-size-limit", N::kNothing, [](const Place& p) { p.Write("P", kGrowing); },
       "ulimit -f 1; $M G P G", 7, kTooLarge,
       [](const Place& p) { EXPECT_EQ(p.Read("G"), kOriginal); }},
      {"file-size-limit-digest", N::kNothing, [](const Place& p) { p.Write("P", kGrowing); },
       "ulimit -f 1; $M " + digest + "G P new", 7, kTooLarge,
       [](const Place& p) { EXPECT_FALSE(fs::exists(p.Path("new"))); }},
      // A sync that fails keeps the target.
      {"fsync-fails", N::kShim, Nothing, "LD_PRELOAD=\"$SHIM\" MORVIK_FAIL_FSYNC=1 $M G P G", 7,
       "Could not write output file: Input/output error.\n", Intact},
      // Extended attributes and access control lists go with the file.
      {"acl-and-attributes-kept", N::kAcl, with_acl, "$M G P G", 0, "",
       [acl_kept](const Place& p) {
         Rebuilt(p);
         acl_kept(p);
         EXPECT_EQ(p.Attribute("G", "user.note"), "kept");
       }},
      {"acl-refused", N::kAcl, with_acl,
       "LD_PRELOAD=\"$SHIM\" MORVIK_FAIL_XATTR=system.posix_acl_access $M G P G", 4, kCannotOpen,
       [acl_kept](const Place& p) {
         Intact(p);
         acl_kept(p);
       }},
      {"attribute-grows-while-read", N::kAcl, with_acl,
       "LD_PRELOAD=\"$SHIM\" MORVIK_GROW_XATTR=user.note $M G P G", 0, "",
       [acl_kept](const Place& p) {
         Rebuilt(p);
         acl_kept(p);
         EXPECT_EQ(p.Attribute("G", "user.note"), "kept");
       }},
      {"no-extended-attributes", N::kShim, Nothing,
       "LD_PRELOAD=\"$SHIM\" MORVIK_NO_XATTRS=1 $M G P G", 0, "", Rebuilt},
      {"other-attribute-refused", N::kAcl, with_acl,
       "LD_PRELOAD=\"$SHIM\" MORVIK_FAIL_XATTR=user.note $M G P G", 0, "",
       [acl_kept](const Place& p) {
         Rebuilt(p);
         acl_kept(p);
         EXPECT_EQ(p.Attribute("G", "user.note"), "(none)");
       }},
      // A running program cannot be written, but can be replaced.
      {"running-program-in-place", N::kNothing,
       [](const Place& p) {
         fs::copy_file("/bin/sleep", p.Path("G"), fs::copy_options::overwrite_existing);
         p.Write("P", Builder().Ins().Data("new").bytes());
       },
       "./G 10 & s=$!; sleep 0.1; $M G P G; r=$?; kill $s; exit $r", 0, "",
       [](const Place& p) { EXPECT_EQ(p.Read("G"), "new"); }},
      // Ownership, kept by root.
      {"root-keeps-owner", N::kRoot, [](const Place& p) { p.Own("G", kUser, kGroup, 06755); },
       "$M G P G", 0, "", both(Rebuilt, owned_by(kUser, kGroup, 06755))},
      // Capabilities survive the change of owner, which would drop them.
      {"capabilities-kept", N::kCapability,
       [](const Place& p) {
         if (setxattr(p.Path("G").c_str(), kCapabilityName, kCapability.data(), kCapability.size(),
                      0) != 0)
           throw std::runtime_error("cannot set file capabilities");
       },
       "$M G P G", 0, "",
       [](const Place& p) {
         Rebuilt(p);
         EXPECT_EQ(p.Attribute("G", kCapabilityName), kCapability);
       }},
      // A rename that the system refuses (G is a mount point) keeps G.
      {"rename-refused", N::kMount,
       [](const Place& p) {
         if (mount(p.Path("G").c_str(), p.Path("G").c_str(), nullptr, MS_BIND, nullptr) != 0)
           throw std::runtime_error("cannot bind G over itself");
       },
       "$M G P G", 7, "Could not write output file: Device or resource busy.\n", Intact},
      // A block device is not written while it is read.
      {"in-place-block-device", N::kLoop, [image](const Place& p) { p.Write("img", image); },
       "d=$(losetup -f --show img) || exit 99; $M $d P $d; r=$?; losetup -d $d; exit $r", 4,
       kCannotOpen, [image](const Place& p) { EXPECT_TRUE(p.Read("img") == image); }},
      // Another user may not do in place what a plain write would not do.
      {"read-only-own-file", N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Own("G", kUser, kUser, 0444);
       },
       "$M G P G", 4, kCannotOpen, both(Intact, owned_by(kUser, kUser, 0444))},
      {"read-only-own-file-as-output", N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Write("out", "kept");
         p.Own("out", kUser, kUser, 0444);
       },
       "$M G P out", 4, kCannotOpen, [](const Place& p) { EXPECT_EQ(p.Read("out"), "kept"); }},
      {"other-users-set-user-id-file", N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Own("G", 0, 0, 04755);
       },
       "$M G P G", 4, kCannotOpen, both(Intact, owned_by(0, 0, 04755))},
      {"owner-not-kept", N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Own("G", 0, 0, 06777);
       },
       "$M G P G", 0, "", both(Rebuilt, owned_by(kUser, kUser, 0777))},
      {"group-kept-without-owner",
       N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Own("G", 0, kGroup, 06776);
       },
       "$M G P G",
       0,
       "",
       both(Rebuilt, owned_by(kUser, kGroup, 0776)),
       {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
        "--groups=" + std::to_string(kGroup)}},
      // The owner kept without the group: set-group-ID goes with the group.
      {"own-file-of-other-group", N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Own("G", kUser, kGroup, 02755);
       },
       "$M G P G", 0, "", both(Rebuilt, owned_by(kUser, kUser, 0755))},
      {"own-set-user-id-file-of-other-group", N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Own("G", kUser, kGroup, 06755);
       },
       "$M G P G", 0, "", both(Rebuilt, owned_by(kUser, kUser, 04755))},
      {"read-only-folder", N::kOtherUser,
       [users_folder](const Place& p) {
         users_folder(p);
         p.Own("G", kUser, kUser, 0644);
         chmod(p.dir.c_str(), 0555);
       },
       "$M G P G", 4, kCannotOpen, Intact},
      // Root of a user namespace, where the target's owner or group has no
      // name: not kept, and the set-user-ID and set-group-ID bits go with
      // them, though root there could keep the bits.
      {"group-unmapped-in-user-namespace", N::kUserNamespace,
       [](const Place& p) { p.Own("G", 0, kGroup, 02755); }, "unshare -r $M G P G", 0, "",
       both(Rebuilt, owned_by(0, 0, 0755))},
      {"owner-unmapped-in-user-namespace", N::kUserNamespace,
       // Root there may write it only as others may.
       [](const Place& p) { p.Own("G", kUser, kGroup, 06757); }, "unshare -r $M G P G", 0, "",
       both(Rebuilt, owned_by(0, 0, 0757))},
      // Small filesystems that run out.
      {"full-filesystem", N::kMount, Mounted("size=64k", big, growing), "$M fs/G fs/P fs/G", 7,
       "Could not write output file: No space left on device.\n", big_intact},
      {"no-free-inodes", N::kMount, Mounted("size=64k,nr_inodes=3", big, growing),
       "$M fs/G fs/P fs/G", 4, kCannotOpen, big_intact},
      // The first files of two fresh filesystems have one inode number, and
      // are two files.
      {"stdout-same-inode-elsewhere", N::kMount,
       [m = Mounted("size=64k", kOriginal, kPatch)](const Place& p) {
         m(p);
         fs::create_directory(p.Path("fs2"));
         if (mount("tmpfs", p.Path("fs2").c_str(), "tmpfs", 0, "size=64k") != 0)
           throw std::runtime_error("cannot mount a tmpfs");
         p.Write("fs2/out", "");
       },
       "$M fs/G fs/P 1<>fs2/out", 0, "",
       [](const Place& p) {
         EXPECT_EQ(p.Stat("fs/G").st_ino, p.Stat("fs2/out").st_ino) << "the case needs that";
         EXPECT_EQ(p.Read("fs2/out"), kNew);
       }},
      {"read-only-filesystem", N::kMount,
       [m = Mounted("size=64k", big, growing)](const Place& p) {
         m(p);
         mount(nullptr, p.Path("fs").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
       },
       "$M fs/G fs/P fs/G", 4, kCannotOpen, big_intact},
  };
  const std::vector<Case> named = NamedOutputCases();
  cases.insert(cases.end(), named.begin(), named.end());
  return cases;
}

// Why the fail shim cannot be preloaded into the program here, or "".
std::string ShimMissing() {
  return std::getenv("MORVIK_TEST_WRAPPER") == nullptr
             ? ""
             : "the shim is not preloaded under a wrapper";
}

// Each case runs on the program as built, whose small outputs never start
// the writer's thread, and on the build that writes every output from it.
class Output : public TestFolder, public testing::WithParamInterface<bool> {
 protected:
  // Why cases that need `needs` cannot run here, or "" when they can.
  std::string Missing(Needs needs) const {
    const bool root = geteuid() == 0;
    switch (needs) {
      case Needs::kNothing:
        return "";
      case Needs::kRoot:
        return root ? "" : "they need root";
      case Needs::kMount: {
        if (!root) return "they need root, to mount";
        Write("probe", "");
        const bool bound =
            mount(Path("probe").c_str(), Path("probe").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            umount2(Path("probe").c_str(), MNT_DETACH) == 0;
        fs::remove(Path("probe"));
        return bound ? "" : "mounts are not allowed here";
      }
      case Needs::kUserNamespace:
        if (!root) return "they need root, to give files away";
        return process::Run({"unshare", "-r", "true"}).status == 0
                   ? ""
                   : "user namespaces are not allowed here";
      case Needs::kLoop: {
        if (!root) return "they need root, to set up a loop device";
        Write("probe", std::string(4096, '\0'));
        const bool attached =
            process::Shell("d=$(losetup -f --show '" + Path("probe") + "') && losetup -d \"$d\"")
                .status == 0;
        fs::remove(Path("probe"));
        return attached ? "" : "losetup is not installed or cannot attach a loop device here";
      }
      case Needs::kCapability: {
        if (!root) return "they need root, to set file capabilities";
        Write("probe", "");
        const bool set = setxattr(Path("probe").c_str(), kCapabilityName, kCapability.data(),
                                  kCapability.size(), 0) == 0;
        fs::remove(Path("probe"));
        return set ? "" : "the filesystem of /tmp takes no file capabilities here";
      }
      case Needs::kOtherUser:
        if (!root) return "they need root, to run the program as another user";
        return process::Run({"setpriv", "--version"}).status == 0 ? "" : "setpriv is not installed";
      case Needs::kStrace:
        return process::Run({"strace", "-o", "/dev/null", "true"}).status == 0
                   ? ""
                   : "strace is not installed or cannot trace here";
      case Needs::kShim:
        return ShimMissing();
      case Needs::kAcl: {
        Write("probe", "");
        const bool acl =
            setxattr(Path("probe").c_str(), kAclName, kAcl.data(), kAcl.size(), 0) == 0;
        fs::remove(Path("probe"));
        if (!acl) return "the filesystem of /tmp takes no access control lists";
        return ShimMissing();
      }
    }
    return "";
  }

  // Runs every case whose needs are among `needs`, or skips, saying why.
  void RunCases(std::initializer_list<Needs> needs) {
    std::string skipped;
    for (const Case& c : Cases()) {
      if (std::find(needs.begin(), needs.end(), c.needs) == needs.end()) continue;
      if (const std::string why = Missing(c.needs); !why.empty()) {
        skipped += c.what + " (" + why + ") ";
        continue;
      }
      Run(c);
    }
    if (!skipped.empty()) GTEST_SKIP() << "skipped: " << skipped;
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.what);
    const Place p{Path(c.what)};
    fs::create_directory(p.dir);
    p.Write("G", kOriginal);
    p.Write("P", kPatch);
    p.Write("want", kNew);
    // Where one may be mounted (small filesystems on fs and fs2, or G over
    // itself), taken down also when the setup fails halfway.
    if (c.needs == Needs::kMount)
      for (const char* at : {"fs", "fs2", "G"}) mounts_.push_back(p.Path(at));
    c.setup(p);
    // The shim is preloaded ahead of a sanitizer's runtime, which is then
    // not the first library; that is known and harmless here.
    // Another user may not reach the build folder (under /root, say): it
    // runs a copy of the program in the test's own folder.
    const std::string built = GetParam() ? MORVIK_THREADED_BINARY : MORVIK_BINARY;
    std::string program = built;
    if (c.needs == Needs::kOtherUser) {
      program = Path("morvik");
      fs::copy_file(built, program, fs::copy_options::overwrite_existing);
      fs::permissions(program, fs::perms(0755));
    }
    const std::string script = "cd '" + p.dir + "' || exit 99; M='" + program +
                               "'; SHIM='" MORVIK_SHIM
                               "'; export ASAN_OPTIONS=\"${ASAN_OPTIONS:+"
                               "$ASAN_OPTIONS:}verify_asan_link_order=0\"; " +
                               c.command;
    // A program that hangs fails the case instead of the whole run.
    std::vector<std::string> argv{"timeout", "20", "/bin/sh", "-c", script};
    if (c.needs == Needs::kOtherUser) {
      chmod(dir_.c_str(), 0755);
      argv.insert(argv.begin(), c.as.begin(), c.as.end());
      argv.insert(argv.begin(), "setpriv");
    }
    const Result r = process::Run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    c.check(p);
    for (const auto& entry : fs::recursive_directory_iterator(p.dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with("morvik-tmp."))
          << "left behind: " << entry.path();
  }

  void TearDown() override {
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
    TestFolder::TearDown();
  }

  std::vector<std::string> mounts_;
};

TEST_P(Output, AsAnyUser) { RunCases({Needs::kNothing}); }

TEST_P(Output, WithToolsAndAttributes) { RunCases({Needs::kStrace, Needs::kShim, Needs::kAcl}); }

TEST_P(Output, AsRootOrAnotherUser) {
  RunCases({Needs::kRoot, Needs::kMount, Needs::kOtherUser, Needs::kUserNamespace, Needs::kLoop,
            Needs::kCapability});
}

INSTANTIATE_TEST_SUITE_P(Writer, Output, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromItsThread" : "InTheLoop";
                         });

}  // namespace
