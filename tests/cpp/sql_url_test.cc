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

}  // namespace
}  // namespace korvel::sql
