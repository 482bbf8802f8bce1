#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/events/sink_tls.h"
#include "core/net/trust_roots.h"

namespace korvel::events::tls {
namespace {

std::string write_file(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / ("korvel-tls-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path.string();
}

// The first n certificate sections of the compiled-in roots.
std::string roots(size_t n) {
  const std::string_view pem = net::public_roots_pem();
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) end = pem.find("-----END CERTIFICATE-----", end) + 26;
  return std::string(pem.substr(0, end));
}

TEST(SinkTlsTest, CaFilesAndTheBuiltInRoots) {
  auto built_in = sink_client_config(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SinkTlsConfig>(built_in));
  EXPECT_EQ(std::get<SinkTlsConfig>(built_in).anchors, net::public_root_count());

  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string first = roots(1);
  const std::string bundle = write_file("bundle.pem", first + key + roots(2).substr(first.size()));
  auto two = sink_client_config(bundle);
  ASSERT_TRUE(std::holds_alternative<SinkTlsConfig>(two)) << std::get<std::string>(two);
  EXPECT_EQ(std::get<SinkTlsConfig>(two).anchors, 2u);

  const std::string empty = write_file("empty.pem", "");
  const std::string only_key = write_file("key.pem", key);
  // A FIFO would hold the read without limit: it is refused at once, as is every other file that
  // is not a regular one.
  const std::string fifo = write_file("fifo.pem", "");
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {empty, "ca_file '" + empty + "' holds no certificates"},
      {only_key, "ca_file '" + only_key + "' holds no certificates"},
      {"/nonexistent/ca.pem", "ca_file '/nonexistent/ca.pem': No such file or directory"},
      {fifo, "ca_file '" + fifo + "': not a regular file but a FIFO"},
      {"/dev/zero", "ca_file '/dev/zero': not a regular file but a character device"},
      {folder, "ca_file '" + folder + "': not a regular file but a directory"},
  };
  for (const auto& c : cases) {
    auto r = sink_client_config(c.path);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.path;
    EXPECT_EQ(std::get<std::string>(r), c.error);
  }
  const std::string broken = write_file("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  auto r = sink_client_config(broken);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r).rfind("ca_file '" + broken + "': ", 0), 0u);
  for (const auto& p : {bundle, empty, only_key, broken, fifo}) std::remove(p.c_str());
}

}  // namespace
}  // namespace korvel::events::tls
