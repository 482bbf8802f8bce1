#include <gtest/gtest.h>

#include "core/sql/url.h"

namespace korvel::sql {
namespace {

TEST(SqlUrlTest, RedactReplacesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://korvel:s3cret@127.0.0.1:5432/korvel", "postgresql://korvel:***@127.0.0.1:5432/korvel"},
      {"postgres://u:p%40ss@db/x?sslmode=require", "postgres://u:***@db/x?sslmode=require"},
      {"postgresql://u:a:b@c@host/db", "postgresql://u:***@host/db"},
      {"postgresql://u@host/db?password=s3cret&sslmode=disable", "postgresql://u@host/db?password=***&sslmode=disable"},
      {"postgresql://host/db", "postgresql://host/db"},
      {"postgresql://user@host/db", "postgresql://user@host/db"},
      {"host=db user=u password=s3cret dbname=x", "host=db user=u password=*** dbname=x"},
      {"host=db password = 'se cr\\'et' dbname=x", "host=db password = '***' dbname=x"},
      {"host=db dbname=x", "host=db dbname=x"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

TEST(SqlUrlTest, ScrubRemovesTheUrlAndThePasswordInEveryForm) {
  const std::string url = "postgresql://korvel:pa%2Fss@127.0.0.1:1/korvel";
  EXPECT_EQ(scrub_secrets("cannot use postgresql://korvel:pa%2Fss@127.0.0.1:1/korvel", url),
            "cannot use postgresql://korvel:***@127.0.0.1:1/korvel");
  EXPECT_EQ(scrub_secrets("bad token \"pa%2Fss\" or pa/ss", url), "bad token \"***\" or ***");
  EXPECT_EQ(scrub_secrets("no secret here", "postgresql://host/db"), "no secret here");
}

}  // namespace
}  // namespace korvel::sql
