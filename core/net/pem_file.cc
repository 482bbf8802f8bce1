#include "core/net/pem_file.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/net/openssl_error.h"

namespace korvel::net {

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

}  // namespace

void BioFree::operator()(BIO* b) const { BIO_free(b); }

std::variant<FileBio, std::string> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::string(std::strerror(EINVAL));
  // Without O_NONBLOCK the open of a FIFO waits for a writer; a regular file reads as usual with it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  FileBio bio(BIO_new_fd(fd, BIO_CLOSE));  // owns fd from here on
  if (!bio) {
    ::close(fd);
    return openssl_error_text();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "not a regular file but " + std::string(kind_of(st.st_mode));
  return bio;
}

}  // namespace korvel::net
