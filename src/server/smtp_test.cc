// The SMTP transport against a real server (tests/smtp_sink.py).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/mail.h"
#include "server/smtp_sink.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

constexpr std::string_view kFrom = "Quillmark <notify@quillmark.example>";

Mail SampleMail(std::string to = "user@example.com") {
  Mail m;
  m.to = std::move(to);
  m.subject = "[Quillmark] 项目：任务完成";
  m.text = "纯文本\n第二行";
  m.html = "<p>网页</p>";
  m.message_id = "<evt_smtp@quillmark.example>";
  m.date = Now();
  return m;
}

class SmtpTest : public ::testing::Test {
 protected:
  // Starts the sink; the options the transport needs to reach it.
  SmtpOptions StartSink(SmtpSink::Options sink_options) {
    auto port = sink_.Start(dir_.path(), sink_options);
    EXPECT_TRUE(port) << port.error().message();
    SmtpOptions o;
    o.url = sink_.url();
    o.from = std::string(kFrom);
    o.timeout = std::chrono::seconds(30);
    return o;
  }

  testing::TempDir dir_;
  SmtpSink sink_;
};

TEST_F(SmtpTest, DeliversOurMessage) {
  SmtpOptions o = StartSink({});
  o.plain_ok = true;
  const Mail m = SampleMail();
  auto sent = NewSmtpTransport(o)->Send(m);
  ASSERT_TRUE(sent) << sent.error().error.message();

  const auto messages = sink_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  auto p = ParseMail(messages[0]);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Header("From"), kFrom);
  EXPECT_EQ(p->Header("To"), m.to);
  EXPECT_EQ(p->Header("Message-ID"), m.message_id);
  EXPECT_EQ(p->subject, m.subject);
  EXPECT_EQ(p->text, m.text);
  EXPECT_EQ(p->html, m.html);
}

TEST_F(SmtpTest, StartTlsWithLogin) {
  SmtpOptions o = StartSink({.tls = true, .auth = true});
  o.ca_file = sink_.cert_file();
  o.user = SmtpSink::kUser;
  o.password = SmtpSink::kPassword;
  auto sent = NewSmtpTransport(o)->Send(SampleMail());
  ASSERT_TRUE(sent) << sent.error().error.message();
  EXPECT_EQ(sink_.Messages().size(), 1u);
}

TEST_F(SmtpTest, SeveralThreadsAtOnce) {
  SmtpOptions o = StartSink({.tls = true, .auth = true});
  o.ca_file = sink_.cert_file();
  o.user = SmtpSink::kUser;
  o.password = SmtpSink::kPassword;
  auto transport = NewSmtpTransport(o);
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { ok[i] = transport->Send(SampleMail()).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  EXPECT_EQ(sink_.Messages().size(), 4u);
}

TEST_F(SmtpTest, MailsInARowShareOneSession) {
  SmtpOptions o = StartSink({.tls = true, .auth = true});
  o.ca_file = sink_.cert_file();
  o.user = SmtpSink::kUser;
  o.password = SmtpSink::kPassword;
  auto transport = NewSmtpTransport(o);
  for (int i = 0; i < 3; ++i) {
    auto sent = transport->Send(SampleMail());
    ASSERT_TRUE(sent) << sent.error().error.message();
  }
  EXPECT_EQ(sink_.Messages().size(), 3u);
  EXPECT_EQ(sink_.Sessions(), 1);

  // A relay that restarted closed the kept session: the next mail opens a new one.
  const int port = sink_.port();
  sink_.Stop();
  ASSERT_TRUE(sink_.Start(dir_.path(), {.port = port}));
  SmtpOptions plain = o;
  plain.plain_ok = true;
  plain.user.clear();
  transport = NewSmtpTransport(plain);
  auto before = transport->Send(SampleMail());
  ASSERT_TRUE(before) << before.error().error.message();
  sink_.Stop();
  ASSERT_TRUE(sink_.Start(dir_.path(), {.port = port}));
  auto after = transport->Send(SampleMail());
  ASSERT_TRUE(after) << after.error().error.message();
  EXPECT_EQ(sink_.Messages().size(), 5u);
  EXPECT_EQ(sink_.Sessions(), 1);
}

// Each case fails; whether the failure is permanent decides whether the mail is retried.
TEST_F(SmtpTest, FailuresAndWhetherTheyArePermanent) {
  struct Case {
    const char* name;
    SmtpSink::Options sink;
    std::function<void(SmtpOptions&)> adjust;
    std::string to = "user@example.com";
    bool permanent = false;
    std::string_view in_error;
  };
  const std::vector<Case> cases = {
      {.name = "recipient refused",
       .sink = {.reject = {"gone@example.com"}},
       .adjust = [](SmtpOptions& o) { o.plain_ok = true; },
       .to = "gone@example.com",
       .permanent = true,
       .in_error = "550"},
      {.name = "wrong password",
       .sink = {.tls = true, .auth = true},
       .adjust =
           [this](SmtpOptions& o) {
             o.ca_file = sink_.cert_file();
             o.user = SmtpSink::kUser;
             o.password = "wrong-secret-77";
           },
       .permanent = true,
       .in_error = "535"},
      {.name = "certificate not trusted",
       .sink = {.tls = true, .auth = true},
       .adjust =
           [](SmtpOptions& o) {
             o.user = SmtpSink::kUser;
             o.password = SmtpSink::kPassword;
           }},
      {.name = "relay without TLS",
       .sink = {},
       .adjust = [](SmtpOptions& o) {}},
      {.name = "nobody listening",
       .sink = {},
       .adjust =
           [this](SmtpOptions& o) {
             o.plain_ok = true;
             sink_.Stop();
           }},
      {.name = "credentials in the URL",
       .sink = {},
       .adjust =
           [this](SmtpOptions& o) {
             o.url = "smtp://quill:url-secret-88@127.0.0.1:" + std::to_string(sink_.port());
             o.plain_ok = true;
             o.password = "other-secret-99";
             sink_.Stop();
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpOptions o = StartSink(c.sink);
    c.adjust(o);
    auto sent = NewSmtpTransport(o)->Send(SampleMail(c.to));
    ASSERT_FALSE(sent);
    const std::string& text = sent.error().error.message();
    EXPECT_EQ(sent.error().permanent, c.permanent) << text;
    EXPECT_TRUE(text.starts_with("smtp: ")) << text;
    EXPECT_NE(text.find(c.in_error), std::string::npos) << text;
    for (std::string_view secret : std::initializer_list<std::string_view>{"wrong-secret-77", "url-secret-88", "other-secret-99",
                                    SmtpSink::kPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_TRUE(sink_.Messages().empty());
    sink_.Stop();
  }
}

}  // namespace
}  // namespace quillmark::server
