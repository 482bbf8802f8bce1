// Attach addresses: the accepted forms, their display texts and the refusals.
#include <gtest/gtest.h>

#include "core/relay/relay_stream.h"

namespace korvel::relay {
namespace {

TEST(AttachAddress, ParsesEveryFormAndRefusesTheRest) {
  using Kind = AttachAddress::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* display;  // null: refused with `error`
    const char* error;
  };
  // Surrounding blanks are trimmed, including Unicode ones, but the blank inside "host :1" stays.
  // A missing host becomes 127.0.0.1. Prefixes are case-sensitive, so "UNIX:/x" is read as a TCP
  // address with host "UNIX" and port "/x". Parsing asks for a colon and does not check that the
  // port is a number.
  const Case cases[] = {
      {"  tcp://10.0.0.5:7000\t", Kind::Tcp, "tcp://10.0.0.5:7000", nullptr},
      {":7000", Kind::Tcp, "tcp://127.0.0.1:7000", nullptr},
      {"tcp://:7000", Kind::Tcp, "tcp://127.0.0.1:7000", nullptr},
      {"tls://:7000", Kind::Tls, "tls://127.0.0.1:7000", nullptr},
      {"[::1]:7000", Kind::Tcp, "tcp://[::1]:7000", nullptr},
      {"unix:sock", Kind::Unix, "unix:sock", nullptr},
      {"UNIX:/x", Kind::Tcp, "tcp://UNIX:/x", nullptr},
      {"\u00a0host :1\u3000", Kind::Tcp, "tcp://host :1", nullptr},
      {"7000", Kind::Tcp, nullptr, "'7000' has no port \u2014 an attach address looks like host:port or unix:/run/korvel.sock"},
      {"tls://", Kind::Tcp, nullptr, "'tls://' has no port \u2014 an attach address looks like host:port or unix:/run/korvel.sock"},
      {"unix:", Kind::Tcp, nullptr, "a unix attach address needs a socket path, e.g. unix:/run/korvel.sock"},
      {" \n ", Kind::Tcp, nullptr, "an attach address must not be empty"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_attach_address(c.text);
    if (c.display) {
      // The message after the assertion is evaluated only on failure, when the result does hold an
      // error text, so this std::get cannot throw.
      ASSERT_TRUE(std::holds_alternative<AttachAddress>(parsed)) << c.text << ": " << std::get<std::string>(parsed);
      // The kind is compared for accepted addresses only. In the refused rows that column has no
      // effect.
      EXPECT_EQ(std::get<AttachAddress>(parsed).kind, c.kind) << c.text;
      EXPECT_EQ(std::get<AttachAddress>(parsed).display(), c.display);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
      EXPECT_EQ(std::get<std::string>(parsed), c.error);
    }
  }
}

TEST(AttachAddress, DialRefusesTlsOptionsOnPlainAddressesAndBadHosts) {
  TlsOptions key_only;
  key_only.key = "/k.pem";
  // A key alone is enough to count as TLS options. Dialling on would silently drop the encryption
  // the caller asked for.
  auto plain = dial(AttachAddress{AttachAddress::Kind::Tcp, "127.0.0.1:7000"}, std::chrono::seconds(1), key_only);
  EXPECT_EQ(std::get<std::string>(plain),
            "TLS options are set, but 'tcp://127.0.0.1:7000' is a plaintext address \u2014 dial tls://127.0.0.1:7000 "
            "instead");
  auto bad = connect_tcp("no-port", std::chrono::seconds(1));
  EXPECT_EQ(std::get<std::string>(bad).rfind("'no-port' is not a valid host:port: ", 0), 0u);
  // The port is split off at the last colon, which leaves "a:b" as the server name, and that fails
  // the name check.
  auto tls_name = dial(AttachAddress{AttachAddress::Kind::Tls, "a:b:7000"}, std::chrono::seconds(1), TlsOptions{});
  EXPECT_EQ(std::get<std::string>(tls_name).rfind("'a:b' is not a valid TLS server name: ", 0), 0u);
}

}  // namespace
}  // namespace korvel::relay
