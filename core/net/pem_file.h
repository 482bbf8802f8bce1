// The files TLS clients read their certificates and keys from.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <variant>

namespace korvel::net {

struct BioFree {
  void operator()(BIO* b) const;
};
using FileBio = std::unique_ptr<BIO, BioFree>;

// Opens `path` for reading, refusing at once anything but a regular file: a FIFO would hold the
// open or the first read without limit, and a directory or a device holds no PEM text. Else the
// reason without the path: the system's ("No such file or directory") or "not a regular file but
// a FIFO" (a directory, a character device ...). Thread-safe.
std::variant<FileBio, std::string> open_regular_file(const std::string& path);

}  // namespace korvel::net
