/*
 * Unpacks ZIP archives with libzip, checking every entry's place twice: lexically after
 * normalising its name, and through the real filesystem with CheckResolvedInside, before and again
 * after its parent directories are made. Directories are created level by level, links are made
 * from their entry's contents, and regular files are streamed through ReadEntry into descriptors
 * opened without following links. The first failure stops the unpacking; entries already written
 * stay on disk.
 */
#include "utils/archives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "log/write_all.hpp"

namespace agent::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kUnixCreator = ZIP_OPSYS_UNIX;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A textual prefix test that ends on a '/' boundary, so with base "/srv/x", "/srv/x/y" is inside
// but "/srv/xy" is not; both paths must be in the same normalised form.
bool IsInside(const fs::path& base, const fs::path& p) {
  auto b = base.native();
  auto s = p.native();
  return s == b || (s.size() > b.size() && s.compare(0, b.size(), b) == 0 && s[b.size()] == '/');
}

// The deepest part of `target` that exists, resolved through every link, must still lie
// inside the real destination: a link unpacked earlier (or already there) that points
// elsewhere cannot be used to write outside.
Error CheckResolvedInside(const fs::path& realDir, const fs::path& target, bool includeTarget) {
  // Walks up to the deepest part that exists (symlink_status, so a link counts even if its target
  // is missing) and resolves that with canonical, whose failure stops the unpacking.
  fs::path probe = includeTarget ? target : target.parent_path();
  std::error_code ec;
  while (!probe.empty() && !fs::exists(fs::symlink_status(probe, ec)) && probe != probe.root_path())
    probe = probe.parent_path();
  fs::path real = fs::canonical(probe, ec);
  if (ec) return Error("unzip: cannot resolve " + probe.string() + ": " + ec.message());
  if (!IsInside(realDir, real))
    return Error("unzip: " + target.string() + " would be written outside " + realDir.string() +
                 " through a symbolic link");
  return Error();
}

Error ReadEntry(zip_file_t* f, const std::string& name, const std::function<bool(std::string_view)>& consume) {
  // Entries are read 128 KiB at a time; a false from consume is reported from errno, as set by the
  // failed write.
  std::vector<char> buf(128 * 1024);
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return Error("unzip: read " + name + ": " + zip_error_strerror(zip_file_get_error(f)));
    if (n == 0) return Error();
    if (!consume(std::string_view(buf.data(), static_cast<std::size_t>(n))))
      return Error::FromErrno("write " + name);
  }
}

}  // namespace

Error UnzipFile(const std::string& archive, const std::string& dir) {
  int zerr = 0;
  // zip_discard closes the archive without writing anything back to it.
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err("open " + archive + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }
  // The destination is created before canonical, which needs it to exist; realDir is its fully
  // resolved form, used for the link checks, while base is used for the lexical ones.
  const fs::path base = fs::path(dir).lexically_normal();
  std::error_code ec;
  fs::create_directories(base, ec);
  fs::path realDir = fs::canonical(base, ec);
  if (ec) return Error("mkdir " + base.string() + ": " + ec.message());

  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (rawName == nullptr) return Error(std::string("unzip: ") + zip_strerror(z.get()));
    std::string name = rawName;
    // Names stored from "/" are unpacked under the destination, as common unzip tools do.
    std::size_t lead = name.find_first_not_of('/');
    if (lead == std::string::npos) continue;
    fs::path target = (base / name.substr(lead)).lexically_normal();
    // lexically_normal keeps a trailing slash ("base/d/"), so it is dropped to make target the
    // directory itself for IsInside and parent_path.
    if (target.native().size() > 1 && target.native().back() == '/') target = target.parent_path();
    // Catches "../" escapes: "a/../../x" normalises to a path outside base.
    if (!IsInside(base, target)) return Error("unzip: illegal file path: " + target.string());

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    // Archives made on Unix keep st_mode in the upper 16 bits of the external attributes; from any
    // other creator the mode is 0, so only a trailing "/" marks a directory and no entry becomes a
    // link.
    mode_t mode = opsys == kUnixCreator ? static_cast<mode_t>(attributes >> 16) : 0;
    bool isDir = name.ends_with("/") || S_ISDIR(mode);
    bool isLink = !isDir && S_ISLNK(mode);

    if (Error e = CheckResolvedInside(realDir, target, isDir)) return e;
    if (isDir) {
      mode_t perm = mode & 07777;
      // No stored permission bits means 0777, which mkdir still reduces by the umask.
      if (perm == 0) perm = 0777;
      // Create each missing level with the entry's permission bits.
      std::vector<fs::path> missing;
      // Collects the missing levels from the target upward, then creates them top-down.
      for (fs::path p = target; !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) missing.push_back(p);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), perm) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + it->string());
      continue;
    }

    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) return Error("unzip: open " + name + ": " + zip_strerror(z.get()));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error("mkdir " + target.parent_path().string() + ": " + ec.message());
    // The parent now exists: check once more where it really is.
    if (Error e = CheckResolvedInside(realDir, target, false)) return e;

    if (isLink) {
      std::string linkTarget;
      if (Error e = ReadEntry(entry.get(), name, [&](std::string_view d) {
            linkTarget.append(d);
            return true;
          }))
        return e;
      // symlink fails on an existing path, so whatever sits there (file, link or whole tree) is
      // removed first.
      fs::remove_all(target, ec);
      if (::symlink(linkTarget.c_str(), target.c_str()) != 0)
        return Error::FromErrno("symlink " + linkTarget + " " + target.string());
      continue;
    }

    // Never write through a link that sits where the file goes: replace it.
    struct stat st{};
    // The open below adds O_NOFOLLOW, so a link that appears here after the unlink makes the open
    // fail instead of being written through.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(target.c_str());
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Error::FromErrno("open " + target.string());
    Error e = ReadEntry(entry.get(), name, [fd](std::string_view d) { return log::WriteAll(fd, d); });
    ::close(fd);
    if (e) return e;
  }
  return Error();
}

}  // namespace agent::utils
