#include <gtest/gtest.h>

#include "core/sql/url.h"

namespace korvel::sql {
namespace {

TEST(SqlUrlTest, RedactReplacesEverySecretAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://korvel:s3cret@127.0.0.1:5432/korvel", "postgresql://korvel:***@127.0.0.1:5432/korvel"},
      {"postgres://u:p%40ss@db/x?sslmode=require", "postgres://u:***@db/x?sslmode=require"},
      {"postgresql://u:a:b@c@host/db", "postgresql://u:***@host/db"},
      // libpq ends the userinfo at the '@', not at an unencoded '#' or '?' in the password.
      {"postgresql://hashuser:pa#ss@127.0.0.1:5432/korvel", "postgresql://hashuser:***@127.0.0.1:5432/korvel"},
      {"postgresql://u:pa?ss@db/x?sslmode=require", "postgresql://u:***@db/x?sslmode=require"},
      {"postgresql://u:pa#ss@db", "postgresql://u:***@db"},
      {"postgresql://u@host/db?password=s3cret&sslmode=disable", "postgresql://u@host/db?password=***&sslmode=disable"},
      {"postgresql://u@host/db?sslmode=require&sslpassword=k3y",
       "postgresql://u@host/db?sslmode=require&sslpassword=***"},
      {"postgresql://host?password=s3cret", "postgresql://host?password=***"},
      {"postgresql://host/db?pass%77ord=s3cret", "postgresql://host/db?pass%77ord=***"},
      {"postgresql://host/d#b?Password=s3#cret&x=1", "postgresql://host/d#b?Password=***&x=1"},
      {"postgresql://host/db?application_name=a@b", "postgresql://host/db?application_name=a@b"},
      // A secret parameter is hidden wherever a '?' or '&' puts it, inside a password too.
      {"postgresql://host?application_name=a@b&password=s3cret",
       "postgresql://host?application_name=a@b&password=***"},
      {"postgresql://u:x?password=y@host/db?sslpassword=z", "postgresql://u:***@host/db?sslpassword=***"},
      // An unencoded '/' or a second '@' in the password is hidden whole.
      {"postgresql://u:FragGa/FragGb@host/db", "postgresql://u:***@host/db"},
      {"postgresql://u:FragAa@FragAb@127.0.0.1/db", "postgresql://u:***@127.0.0.1/db"},
      {"postgresql://u:FragGa/FragGb@host", "postgresql://u:***@host"},
      {"postgresql://u:FragGa@FragGb/FragGc@host/db", "postgresql://u:***@host/db"},
      {"postgresql://host/db", "postgresql://host/db"},
      {"postgresql://user@host/db", "postgresql://user@host/db"},
      {"host=db user=u password=s3cret dbname=x", "host=db user=u password=*** dbname=x"},
      {"host=db password = 'se cr\\'et' dbname=x", "host=db password = '***' dbname=x"},
      {"host=db password=se\\ cret dbname=x", "host=db password=*** dbname=x"},
      {"host=db sslpassword='k 3y' dbname=x", "host=db sslpassword='***' dbname=x"},
      {"host=db dbname=x", "host=db dbname=x"},
      {"redis://:s3cret@cache:6379/1", "redis://:***@cache:6379/1"},
      {"redis://user:pa#ss@cache:6379/1", "redis://user:***@cache:6379/1"},
      {"redis://cache:6379/1", "redis://cache:6379/1"},
      {"redis+unix:///run/redis.sock?db=1&pass=s3cret", "redis+unix:///run/redis.sock?db=1&pass=***"},
      {"unix:///run/redis.sock?user=u&pass=s3#cret", "unix:///run/redis.sock?user=u&pass=***"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

TEST(SqlUrlTest, ScrubRemovesTheUrlAndEverySecretInEveryForm) {
  const std::string url = "postgresql://korvel:pa%2Fss@127.0.0.1:1/korvel";
  EXPECT_EQ(scrub_secrets("cannot use postgresql://korvel:pa%2Fss@127.0.0.1:1/korvel", url),
            "cannot use postgresql://korvel:***@127.0.0.1:1/korvel");
  EXPECT_EQ(scrub_secrets("bad token \"pa%2Fss\" or pa/ss", url), "bad token \"***\" or ***");
  EXPECT_EQ(scrub_secrets("no secret here", "postgresql://host/db"), "no secret here");
  EXPECT_EQ(scrub_secrets("could not read key k3y#1", "postgresql://host/db?sslpassword=k3y%231"),
            "could not read key ***");
}

// The engine reads a PostgreSQL URL itself and hands libpq its parts, so libpq never reads a part of
// the password as a host or a port. Before, libpq ended the password at the first '@' and took a
// '/' in it as the end of the host.
TEST(SqlUrlTest, APostgresUrlIsReadOnceIntoKeywords) {
  using Keywords = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Keywords> cases[] = {
      {"postgresql://korvel:s3cret@127.0.0.1:5432/korvel",
       {{"user", "korvel"}, {"password", "s3cret"}, {"host", "127.0.0.1"}, {"port", "5432"}, {"dbname", "korvel"}}},
      {"postgresql://u:FragAa@FragAb@127.0.0.1/db",
       {{"user", "u"}, {"password", "FragAa@FragAb"}, {"host", "127.0.0.1"}, {"dbname", "db"}}},
      {"postgres://u:pa#ss?x@db/x?sslmode=require&ssl=true",
       {{"user", "u"}, {"password", "pa#ss?x"}, {"host", "db"}, {"dbname", "x"}, {"sslmode", "require"},
        {"sslmode", "require"}}},
      {"postgresql://u%40x:p%2Fw@[::1]:6000,h2,h3:7/d%20b?application_name=a@b",
       {{"user", "u@x"}, {"password", "p/w"}, {"host", "::1,h2,h3"}, {"port", "6000,,7"}, {"dbname", "d b"},
        {"application_name", "a@b"}}},
      {"postgresql://host/db?application_name=a@b", {{"host", "host"}, {"dbname", "db"}, {"application_name", "a@b"}}},
      {"postgresql://%2Frun%2Fpg/db", {{"host", "/run/pg"}, {"dbname", "db"}}},
      {"postgresql://", {}},
  };
  for (const auto& [url, keywords] : cases) {
    auto read = pg_connect_params(url);
    ASSERT_TRUE(read.ok()) << url << ": " << read.error().to_string();
    EXPECT_EQ(read->keywords, keywords) << url;
    EXPECT_FALSE(read->expand_dbname) << url;
  }
  auto kv = pg_connect_params("host=db password=s3cret");
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(kv->keywords, (Keywords{{"dbname", "host=db password=s3cret"}}));
  EXPECT_TRUE(kv->expand_dbname);
}

// A password with an unencoded '/' could end the host there: the URL is refused, its text showing no
// part of the password and telling how to write it.
TEST(SqlUrlTest, AnAmbiguousPostgresUrlIsRefusedWithoutShowingItsPassword) {
  for (const char* url : {"postgresql://u:FragGa/FragGb@host/db", "postgresql://u:FragGa/FragGb@host",
                          "postgresql://u:FragGa@FragGb/FragGc@host/db"}) {
    auto read = pg_connect_params(url);
    ASSERT_FALSE(read.ok()) << url;
    const std::string text = read.error().to_string();
    EXPECT_EQ(read.error().kind(), ErrorKind::Config) << text;
    EXPECT_EQ(text.find("Frag"), std::string::npos) << text;
    EXPECT_NE(text.find("percent-encode"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvel::sql
