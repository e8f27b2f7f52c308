/*
 * Tests the service client against a fake service, once over plain HTTP and once over HTTPS. Each
 * test scripts the fake's replies with Reply, calls the client, and reads back the requests the
 * fake recorded to check method, path, body and headers. The tests cover request bodies and key
 * headers, the mapping of statuses to errors, redirects not being followed, lenient decoding of
 * the registration reply with its exact error texts, and the two time limits: the HttpClient's and
 * the context's.
 */
#include "internal/hivra/client.h"

#include <gtest/gtest.h>

#include "testdata/fakeservice/fakeservice.h"

namespace brenlow::hivra {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// The parameter chooses the transport: true runs the fake service over HTTPS.
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before each test so that the HTTPS runs can connect to the fake service.
  void SetUp() override { brenlow::testing::TrustTestCa(); }

  // The requests the service received: {method, url, headers, body}.
  std::vector<Value> Requests() { return svc.List("requests"); }
  // Scripts the reply to one call. The body goes in as a JSON string, so non-JSON bodies reach the
  // client byte for byte.
  void Reply(const std::string& call, int status, const std::string& body) {
    svc.Cmd(fmt::format(R"("cmd":"rest","path":"{}","status":{},"body":{})", call, status,
                        base::json::QuoteString(body)));
  }

  brenlow::testing::FakeService svc{GetParam()};
  base::Context ctx = base::Context::Background();
};

// Names the two instances by their transport.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// All cases share one fake service, so recorded requests pile up: after case i there are 3*(i+1),
// and case i's three requests sit at 3*i to 3*i+2.
TEST_P(ClientTest, BodiesAddressesAndKeyHeaders) {
  struct Case {
    std::string key, header, value;
  } cases[] = {
      {" pk_abc ", "x-api-key", "pk_abc"},
      {"sk_1", "authorization", "Bearer sk_1"},
      {"my_pk_1", "authorization", "Bearer my_pk_1"},  // the prefix elsewhere does not count
      {" \n", "", ""},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.key);
    // Every trailing "/" is stripped, not just one.
    auto client = NewClient(svc.base() + "///", c.key);
    EXPECT_EQ(client.BaseURL, svc.base());
    auto rts = client.Register(ctx, {"dev&1", "d1", {{"claude", ""}, {"codex", "1.2"}}});
    ASSERT_FALSE(rts.err) << rts.err.Message();
    EXPECT_EQ(rts.value,
              (std::vector<RuntimeInfo>{{"rt-claude", "claude"}, {"rt-codex", "codex"}}));
    ASSERT_FALSE(client.Heartbeat(ctx, {"dev", "d1", {"claude", "codex"}, "1.0.0", {}}));
    // The empty DaemonID and the empty Providers are both left out, which leaves only
    // {"device_id":"dev"}.
    ASSERT_FALSE(client.Deregister(ctx, {"dev", "", {}}));
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 3 * (i + 1));
    const std::string want[][2] = {
        {"/api/brenlow/register",
         R"({"device_id":"dev\u00261","daemon_id":"d1","providers":[{"name":"claude"},{"name":"codex","version":"1.2"}]})"},
        {"/api/brenlow/heartbeat",
         R"({"device_id":"dev","daemon_id":"d1","providers":["claude","codex"],"cli_version":"1.0.0"})"},
        {"/api/brenlow/deregister", R"({"device_id":"dev"})"},
    };
    for (size_t k = 0; k < 3; k++) {
      const auto& r = reqs[3 * i + k];
      EXPECT_EQ(*r.Get("method")->GetString(), "POST");
      EXPECT_EQ(*r.Get("url")->GetString(), want[k][0]);
      EXPECT_EQ(*r.Get("body")->GetString(), want[k][1]);
      const auto* h = r.Get("headers");
      EXPECT_EQ(*h->Get("content-type")->GetString(), "application/json");
      // Either exactly one key header is present or, for the blank key, none is.
      EXPECT_EQ(h->Get("authorization") != nullptr, c.header == "authorization");
      EXPECT_EQ(h->Get("x-api-key") != nullptr, c.header == "x-api-key");
      if (!c.header.empty()) {
        EXPECT_EQ(*h->Get(c.header)->GetString(), c.value);
      }
    }
  }
}

TEST_P(ClientTest, StatusMapping) {
  auto client = NewClient(svc.base(), "sk");
  // A refused key, found by type through a wrapping.
  Reply("register", 403, std::string(600, 'x'));
  auto rts = client.Register(ctx, {"dev", "d1", {}});
  EXPECT_TRUE(rts.value.empty());
  // The AuthError must still be found by type after a further wrapping.
  auto wrapped = base::Wrap("register", rts.err);
  const auto* auth = base::As<AuthError>(wrapped);
  ASSERT_NE(auth, nullptr) << rts.err.Message();
  EXPECT_EQ(auth->Status, 403);
  EXPECT_EQ(auth->Op, "POST /register");
  EXPECT_EQ(auth->Body.size(), 515u);
  EXPECT_EQ(auth->Body, std::string(512, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(rts.err.Message(), "auth failed on POST /register: HTTP 403: " + auth->Body);

  Reply("heartbeat", 401, "bad key");
  auto err = client.Heartbeat(ctx, {});
  ASSERT_NE(base::As<AuthError>(err), nullptr);
  EXPECT_EQ(err.Message(), "auth failed on POST /heartbeat: HTTP 401: bad key");

  // A 500 is not a refused key, so the error is plain text and its empty body still ends the
  // message.
  Reply("heartbeat", 500, "");
  EXPECT_EQ(client.Heartbeat(ctx, {}).Message(), "POST /heartbeat: HTTP 500: ");
  // A redirect is not followed: the key goes nowhere else.
  svc.Cmd(
      R"("cmd":"rest","path":"deregister","status":302,"body":"moved","headers":{"Location":"/elsewhere"})");
  // The 302 comes back as an error instead of being followed.
  EXPECT_EQ(client.Deregister(ctx, {}).Message(), "POST /deregister: HTTP 302: moved");
  // Four requests were recorded (register, two heartbeats, deregister), so nothing went to
  // "/elsewhere".
  EXPECT_EQ(Requests().size(), 4u);

  // Any 2xx reply counts as success for heartbeat and deregister, whatever the body, including
  // non-JSON. These calls decode nothing.
  for (const char* body : {"", "{}", "not json at all"}) {
    Reply("heartbeat", 204, "");
    EXPECT_FALSE(client.Heartbeat(ctx, {}));
    Reply("deregister", 200, body);
    EXPECT_FALSE(client.Deregister(ctx, {}));
  }
}

TEST_P(ClientTest, RegistrationReplyIsReadLeniently) {
  auto client = NewClient(svc.base(), "");
  struct Case {
    std::string body;
    std::vector<RuntimeInfo> want;
    std::string err;  // start of the error
  } cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"([{"RUNTIME_ID":"a","Provider":null,"extra":[1]},{"runtime_id":"b","provider":"codex"}])",
       {{"a", ""}, {"b", "codex"}},
       ""},
      {R"({"runtime_id":"a"})", {}, "decode /register: json: cannot unmarshal object"},
      {R"([1])", {}, "decode /register: json: cannot unmarshal"},
      {R"([{"runtime_id":5}])", {}, "decode /register: json: cannot unmarshal"},
      {"7", {}, "decode /register: json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply("register", 200, c.body);
    auto rts = client.Register(ctx, {});
    // starts_with is true for an empty c.err, so the next check is what makes an empty c.err mean
    // "no error".
    EXPECT_TRUE(rts.err.Message().starts_with(c.err)) << rts.err.Message();
    EXPECT_EQ(rts.err.Message().empty(), c.err.empty()) << rts.err.Message();
    EXPECT_EQ(rts.value, c.want);
  }
  // A long body that is not JSON: the decoder's error stays inspectable, the body is cut to 256.
  std::string junk = "<" + std::string(999, 'j');
  // A 1000-byte body. The message keeps only its first 256 bytes, followed by an ellipsis.
  Reply("register", 200, junk);
  auto rts = client.Register(ctx, {});
  EXPECT_EQ(rts.err.Message(),
            "decode /register: invalid character '<' looking for beginning of "
            "value (body=" +
                junk.substr(0, 256) + "\xE2\x80\xA6)");
  // The decoder's SyntaxError stays reachable by type under the "decode /register" wrapping.
  EXPECT_NE(base::As<base::json::SyntaxError>(rts.err), nullptr);
}

// The registration reply's decoding errors, word for word.
TEST_P(ClientTest, RegistrationReplyErrorTexts) {
  auto client = NewClient(svc.base(), "");
  struct Case {
    std::string body, err;
  } cases[] = {
      {R"({"runtime_id":"a"})", "json: cannot unmarshal object into value of type []RuntimeInfo"},
      {"7", "json: cannot unmarshal non-array value into value of type []RuntimeInfo"},
      {R"("x")", "json: cannot unmarshal non-array value into value of type []RuntimeInfo"},
      {R"([{"runtime_id":"a"},1])",
       "json: cannot unmarshal non-object value into value of type RuntimeInfo"},
      {R"([{"runtime_id":5}])",
       "json: cannot unmarshal non-string value into a text field of RuntimeInfo"},
      {R"([{"runtime_id":"a","PROVIDER":{}}])",
       "json: cannot unmarshal non-string value into a text field of RuntimeInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply("register", 200, c.body);
    auto rts = client.Register(ctx, {});
    // These bodies are short, so each appears whole in the parentheses.
    EXPECT_EQ(rts.err.Message(), "decode /register: " + c.err + " (body=" + c.body + ")");
    EXPECT_TRUE(rts.value.empty());
  }
  // A null element yields an empty RuntimeInfo and no error, unlike the number 1 in the cases
  // above.
  Reply("register", 200, R"([null,{"runtime_id":"b"}])");
  auto rts = client.Register(ctx, {});
  EXPECT_FALSE(rts.err) << rts.err.Message();
  EXPECT_EQ(rts.value, (std::vector<RuntimeInfo>{{"", ""}, {"b", ""}}));
}

TEST_P(ClientTest, TimeLimitAndCancellation) {
  Reply("heartbeat", 200, "");
  // A reply delayed by 5 s, far longer than either 200 ms limit below.
  svc.Cmd(R"("cmd":"rest","path":"heartbeat","status":200,"body":"{}","delay_ms":5000)");
  auto client = NewClient(svc.base(), "k");
  auto http = std::make_shared<HttpClient>();
  http->Timeout = 200ms;
  client.HTTPClient = http;
  auto start = base::Clock::now();
  auto err = client.Heartbeat(ctx, {});
  EXPECT_TRUE(err);
  // A failure from the HTTP time limit still names the request's address.
  EXPECT_NE(err.Message().find(svc.base() + "/brenlow/heartbeat"), std::string::npos)
      << err.Message();
  // Finishing under 4 s shows that the 200 ms limit ended the call, not the 5 s reply.
  EXPECT_LT(base::Clock::now() - start, 4s);

  auto [cctx, cancel] = base::WithTimeout(ctx, 200ms);
  // The default HttpClient allows 30 s, so here only the context's 200 ms deadline can end the
  // call.
  client.HTTPClient = std::make_shared<HttpClient>();
  start = base::Clock::now();
  err = client.Heartbeat(cctx, {});
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_LT(base::Clock::now() - start, 4s);
}

}  // namespace
}  // namespace brenlow::hivra
