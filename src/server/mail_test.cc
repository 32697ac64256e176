/*
 * Exercises the way of a mail from its source to the mailbox: the renderers fill subject, text and
 * html of a Mail, ComposeMail turns a Mail into one message, and the Maildir transport writes
 * messages to disk. Composed messages are parsed back with ParseMail and compared with the Mail
 * they came from, while their raw lines are checked separately for what a round trip would not
 * show. SampleMail and SampleEvent hand out fresh values that a test changes before use, so tests
 * share no state. Expected wording is spelt out in Chinese and English, so rewording a mail means
 * changing it here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "platform/fs.h"
#include "protocol/agents.h"
#include "server/mail.h"
#include "server/mail_render.h"
#include "server/smtp_sink.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

// The domain in this address is also what MissingMessageIdIsMadeUp expects at the end of a
// generated id.
constexpr std::string_view kFrom = "Quillmark <notify@quillmark.example>";

// A malformed literal fails the test but the run goes on with kZeroTime, since ASSERT macros
// cannot be used in a function that returns a value.
Time At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->time : kZeroTime;
}

// The subject is not ASCII, so it has to be encoded. The text uses bare LF and holds a "<b>" that
// must come back untouched.
Mail SampleMail() {
  Mail m;
  m.to = "user@example.com";
  m.subject = "[Quillmark] 我的项目：任务完成，用时 4 分钟";
  m.text = "第一行\n第二行 <b>\n";
  m.html = "<p>第一行</p>\n<p>第二行</p>\n";
  m.message_id = "<evt_0123@quillmark.example>";
  m.date = At("2026-12-15T19:04:05Z");
  return m;
}

// Splits at CRLF only, so a lone CR or LF stays inside its line, where ExpectWellFormedLines finds
// it. "a\r\nb\r\n" gives "a" and "b", with no empty line at the end. The views point into message,
// which has to outlive them.
std::vector<std::string_view> Lines(std::string_view message) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find("\r\n", pos);
    if (end == std::string_view::npos) end = message.size();
    lines.push_back(message.substr(pos, end - pos));
    // After a last line without CRLF this lands beyond the end, which stops the loop.
    pos = end + 2;
  }
  return lines;
}

// Line ends are CRLF only and every line is within the hard limit of 998 characters.
void ExpectWellFormedLines(std::string_view message) {
  // Lines returns an unterminated last line like any other, so the final CRLF needs a check of its
  // own.
  EXPECT_TRUE(message.ends_with("\r\n"));
  for (auto line : Lines(message)) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << "bare CR or LF: " << line;
    // The limit of 998 does not count the CRLF, which Lines has already removed.
    EXPECT_LE(line.size(), 998u) << line.substr(0, 80);
  }
}

ParsedMail Parse(std::string_view message) {
  auto parsed = ParseMail(message);
  // The streamed operands are evaluated only when the expectation fails, so error() is not called
  // on a successful result.
  EXPECT_TRUE(parsed) << parsed.error().message() << "\n" << message;
  return parsed ? *parsed : ParsedMail{};
}

TEST(ComposeMail, HeadersAndBothParts) {
  const Mail m = SampleMail();
  const std::string message = ComposeMail(m, kFrom);
  ExpectWellFormedLines(message);
  const ParsedMail p = Parse(message);
  EXPECT_EQ(p.Header("From"), kFrom);
  EXPECT_EQ(p.Header("To"), m.to);
  EXPECT_EQ(p.subject, m.subject);
  // The date is written in UTC, with the weekday worked out from it.
  EXPECT_EQ(p.Header("Date"), "Tue, 15 Dec 2026 19:04:05 +0000");
  EXPECT_EQ(p.Header("Message-ID"), m.message_id);
  EXPECT_EQ(p.Header("MIME-Version"), "1.0");
  EXPECT_TRUE(p.Header("Content-Type").starts_with("multipart/alternative;"));
  EXPECT_EQ(p.text, m.text);
  EXPECT_EQ(p.html, m.html);
  // Text comes first: readers show the last alternative they can.
  EXPECT_LT(message.find("text/plain"), message.find("text/html"));
}

TEST(ComposeMail, TextOnlyMailIsOnePart) {
  Mail m = SampleMail();
  // An empty html is what selects the single-part form; there is no separate flag.
  m.html.clear();
  const std::string message = ComposeMail(m, kFrom);
  ExpectWellFormedLines(message);
  const ParsedMail p = Parse(message);
  EXPECT_TRUE(p.Header("Content-Type").starts_with("text/plain; charset=utf-8"));
  EXPECT_EQ(p.text, m.text);
  EXPECT_EQ(p.html, "");
}

TEST(ComposeMail, SubjectsSurviveEncoding) {
  // 40 times 6 characters of 3 bytes is 720 bytes. An encoded word of at most 75 characters has 12
  // of framing, leaving 60 of base64 or 45 bytes, so this subject needs at least 16 words spread
  // over folded lines.
  const std::string long_chinese = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "项目名称很长";
    return s;
  }();
  // 421 characters of plain ASCII with a space before each word: long, but with places to fold.
  const std::string long_ascii = [] {
    std::string s = "[Quillmark]";
    for (int i = 0; i < 60; ++i) s += " word" + std::to_string(i);
    return s;
  }();
  // No space to fold at and longer than 998, so it cannot go out unencoded without breaking the
  // line limit.
  const std::string one_long_word(1500, 'x');
  // Besides long subjects these cover text that already looks like an encoded word, which must
  // come back literally instead of being decoded, and a tab and an empty subject, which must be
  // neither altered nor replaced.
  const std::vector<std::string> subjects = {
      "plain ascii subject",
      "[Quillmark] proj：任务完成，用时 4 分钟",
      long_chinese,
      long_ascii,
      one_long_word,
      "emoji 🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉 and ä ö ü",
      "looks =?UTF-8?B?encoded?= but is not",
      "tab\there",
      "",
  };
  for (const auto& subject : subjects) {
    SCOPED_TRACE(subject.substr(0, 60));
    Mail m = SampleMail();
    m.subject = subject;
    const std::string message = ComposeMail(m, kFrom);
    ExpectWellFormedLines(message);
    EXPECT_EQ(Parse(message).subject, subject);
    // Header lines that hold encoded words stay within 76 characters, each word within 75.
    for (auto line : Lines(message)) {
      // The first empty line ends the headers; the body is not bound by the limit of 76.
      if (line.empty()) break;
      if (line.find("=?UTF-8?B?") == std::string_view::npos) continue;
      // A header line starts with its name or, when folded, with white space. An encoded word
      // therefore never begins in the first column, and 76 for the line keeps the word within 75.
      EXPECT_LE(line.size(), 76u) << line;
    }
  }
}

TEST(ComposeMail, LineBreaksInHeaderValuesStartNoHeader) {
  Mail m = SampleMail();
  m.subject = "proj\r\nBcc: victim@example.com";
  m.to = "user@example.com\nX-Injected: 1";
  // The doubled line end would close the header block early and turn the rest into body, which the
  // comparison of the text below would show.
  m.message_id = "<id@x>\r\n\r\nbody";
  const std::string message = ComposeMail(m, "Quillmark <a@b.example>\r\nX-From-Injected: 1");
  ExpectWellFormedLines(message);
  const ParsedMail p = Parse(message);
  for (const auto& [name, value] : p.headers) {
    EXPECT_NE(name, "Bcc");
    EXPECT_NE(name, "X-Injected");
    EXPECT_NE(name, "X-From-Injected");
  }
  // The subject has to survive with its line break neutralised; dropping it altogether would not
  // do.
  EXPECT_NE(p.subject.find("proj"), std::string::npos);
  EXPECT_EQ(p.subject.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(p.text, m.text);
}

TEST(ComposeMail, LongLinesAreWrapped) {
  Mail m = SampleMail();
  // Unlike the sample, this text has no final line end, and none may be added on the way. Both of
  // its lines are far beyond 998.
  m.text = std::string(10000, 'a') + "\n" + std::string(3000, 'b');
  std::string wide;
  // 12000 bytes without a break, in characters of three bytes: a wrap may fall inside a character,
  // and the parts must join again exactly.
  for (int i = 0; i < 4000; ++i) wide += "长";
  m.html = "<pre>" + wide + "</pre>";
  const std::string message = ComposeMail(m, kFrom);
  ExpectWellFormedLines(message);
  const ParsedMail p = Parse(message);
  EXPECT_EQ(p.text, m.text);
  EXPECT_EQ(p.html, m.html);
}

TEST(ComposeMail, MissingMessageIdIsMadeUp) {
  Mail m = SampleMail();
  m.message_id.clear();
  const ParsedMail p = Parse(ComposeMail(m, kFrom));
  const std::string id = p.Header("Message-ID");
  // The recipient is at example.com, so this ending can only come from the sender's address. The
  // closing bracket belongs to the id and appears once.
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@quillmark.example>")) << id;
}

// ---- rendering

protocol::Event SampleEvent() {
  // The values show rounding: 252 seconds is 4 minutes 12 and is mailed as 4 minutes, and 19:04:30
  // as 19:04. No UTC offset, path or summary is set; tests that need one add it.
  protocol::Event e;
  e.event_id = "evt_1";
  e.type = std::string(protocol::kCompleted);
  e.agent = "claude";
  e.project = "proj";
  e.finished_at = At("2026-12-15T19:04:30Z");
  e.duration_seconds = 252;
  e.input = "请修复登录页面";
  e.output = "已修复。\n第二行";
  return e;
}

TEST(RenderEventMail, SubjectNamesTypeAndDuration) {
  struct Case {
    std::string_view type;
    std::optional<int64_t> seconds;
    std::string_view subject;
  };
  // The edges are 59, the last value given in seconds, and 60, the first in minutes. Minutes round
  // down and do not turn into hours: 7199 / 60 gives 119. Zero is a known duration, unlike
  // nullopt. The two waiting types leave the duration out of the subject even when it is set.
  const Case cases[] = {
      {protocol::kCompleted, 252, "[Quillmark] proj：任务完成，用时 4 分钟"},
      {protocol::kCompleted, 60, "[Quillmark] proj：任务完成，用时 1 分钟"},
      {protocol::kCompleted, 59, "[Quillmark] proj：任务完成，用时 59 秒"},
      {protocol::kCompleted, 0, "[Quillmark] proj：任务完成，用时 0 秒"},
      {protocol::kCompleted, std::nullopt, "[Quillmark] proj：任务完成"},
      {protocol::kFailed, 7199, "[Quillmark] proj：执行失败，用时 119 分钟"},
      {protocol::kFailed, std::nullopt, "[Quillmark] proj：执行失败"},
      {protocol::kNeedsInput, 300, "[Quillmark] proj：等待输入"},
      {protocol::kPermissionRequired, 300, "[Quillmark] proj：权限请求"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    protocol::Event e = SampleEvent();
    e.type = std::string(c.type);
    e.duration_seconds = c.seconds;
    Mail m;
    RenderEventMail(e, "", m);
    EXPECT_EQ(m.subject, c.subject);
    const bool unknown = !c.seconds.has_value();
    // Checked in both directions: the "unknown" line appears exactly when the event has no
    // duration, so 0 seconds must not bring it up.
    EXPECT_EQ(m.text.find("用时：未知") != std::string::npos, unknown) << m.text;
  }
}

TEST(RenderEventMail, BodyHoldsTheTurn) {
  Mail m;
  RenderEventMail(SampleEvent(), "", m);
  for (const std::string& body : {m.text, m.html}) {
    for (std::string_view want : {"Claude Code", "proj", "4 分钟", "2026-12-15 19:04 UTC",
                                  "本轮输入", "请修复登录页面", "最终输出", "已修复。\n第二行"}) {
      EXPECT_NE(body.find(want), std::string::npos) << want << " in\n" << body;
    }
  }
  // The output keeps its bare newline in the HTML, and without this style a reader would fold it
  // into a space.
  EXPECT_NE(m.html.find("white-space:pre-wrap"), std::string::npos);
  EXPECT_EQ(m.text.find("未能读取"), std::string::npos);
}

TEST(RenderEventMail, EventTextIsEscapedInHtml) {
  protocol::Event e = SampleEvent();
  e.project = "a&b";
  e.input = "<script>alert(\"x\")</script>";
  e.output = "Tom's <b>bold</b> & more";
  e.summary = "<img src=x onerror=y>";
  Mail m;
  RenderEventMail(e, "", m);
  EXPECT_EQ(m.html.find("<script>"), std::string::npos);
  // The search includes the event's own word, so a bold tag belonging to the mail's layout would
  // not match.
  EXPECT_EQ(m.html.find("<b>bold"), std::string::npos);
  EXPECT_EQ(m.html.find("<img"), std::string::npos);
  EXPECT_EQ(m.html.find("a&b"), std::string::npos);
  for (std::string_view want : {"&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;",
                                "Tom&#39;s &lt;b&gt;bold&lt;/b&gt; &amp; more", "a&amp;b",
                                "&lt;img src=x onerror=y&gt;"}) {
    EXPECT_NE(m.html.find(want), std::string::npos) << want;
  }
  // The plain text is shown as it came.
  EXPECT_NE(m.text.find(e.input), std::string::npos);
  EXPECT_NE(m.text.find(e.output), std::string::npos);
}

TEST(RenderEventMail, BlankTurnStillMakesAMail) {
  protocol::Event e = SampleEvent();
  e.input.clear();
  e.output.clear();
  e.summary.clear();
  e.duration_seconds.reset();
  Mail m;
  RenderEventMail(e, "", m);
  EXPECT_EQ(m.subject, "[Quillmark] proj：任务完成");
  for (const std::string& body : {m.text, m.html}) {
    EXPECT_NE(body.find("本轮输入与输出未能读取（或已开启隐私保护）。"), std::string::npos) << body;
    EXPECT_EQ(body.find("最终输出"), std::string::npos);
  }
}

TEST(RenderEventMail, LongTextIsKeptWhole) {
  protocol::Event e = SampleEvent();
  e.output.clear();
  // About 54 kB on a single line. It holds no character that HTML escaping changes, so the same
  // string can be searched for in both bodies, and composing it below has to wrap it.
  for (int i = 0; i < 5000; ++i) e.output += "输出" + std::to_string(i) + " ";
  e.output += "END";
  Mail m;
  RenderEventMail(e, "", m);
  EXPECT_NE(m.text.find(e.output), std::string::npos);
  EXPECT_NE(m.html.find(e.output), std::string::npos);
  m.to = "user@example.com";
  m.message_id = "<x@y>";
  const ParsedMail p = Parse(ComposeMail(m, kFrom));
  EXPECT_EQ(p.text, m.text);
  EXPECT_EQ(p.html, m.html);
}

TEST(RenderEventMail, EveryAgentHasADisplayName) {
  for (std::string_view id : protocol::kAgentIDs) {
    protocol::Event e = SampleEvent();
    e.agent = std::string(id);
    Mail m;
    RenderEventMail(e, "", m);
    // Finding the raw id as the whole value means the renderer had no name for it, so an id added
    // to kAgentIDs without one fails here. The newline keeps a display name that merely begins
    // with the id from matching.
    EXPECT_EQ(m.text.find("智能体：" + e.agent + "\n"), std::string::npos) << id;
  }
  protocol::Event e = SampleEvent();
  e.agent = "mystery";
  Mail m;
  RenderEventMail(e, "", m);
  EXPECT_NE(m.text.find("智能体：mystery\n"), std::string::npos) << m.text;
}

TEST(RenderEventMail, SaysWhereAndWhenAndHowToChangeIt) {
  // Offsets are minutes east of UTC. 480 moves 19:04 to 03:04 of the next day, so the date changes
  // too; -210 is three and a half hours back, giving 15:34 and "-03:30". Without an offset the
  // time is in UTC with no brackets.
  struct {
    const char* name;
    std::string device, path;
    std::optional<int> offset;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"all known", "dev-box", "~/src/proj", 480,
       {"设备：dev-box\n", "目录：~/src/proj\n", "完成时间：2026-12-16 03:04 (UTC+08:00)\n"},
       {" UTC\n"}},
      {"west of UTC, half an hour", "", "/srv/proj", -210,
       {"目录：/srv/proj\n", "2026-12-15 15:34 (UTC-03:30)"},
       {"设备："}},
      {"nothing known", "", "", std::nullopt, {"完成时间：2026-12-15 19:04 UTC\n"},
       {"设备：", "目录：", "(UTC"}},
  };
  for (const auto& c : cases) {
    protocol::Event e = SampleEvent();
    e.project_path = c.path;
    e.utc_offset_minutes = c.offset;
    Mail m;
    RenderEventMail(e, c.device, m);
    for (const auto& w : c.want) EXPECT_NE(m.text.find(w), std::string::npos) << c.name << ": " << w << "\n" << m.text;
    for (const auto& a : c.absent) EXPECT_EQ(m.text.find(a), std::string::npos) << c.name << ": " << a;
    for (const std::string& body : {m.text, m.html}) {
      EXPECT_NE(body.find("quillmark prefs paused=true"), std::string::npos) << c.name;
    }
  }
  // The device's name is the user's text: escaped like the rest.
  Mail m;
  RenderEventMail(SampleEvent(), "<b>box</b>", m);
  EXPECT_EQ(m.html.find("<b>box"), std::string::npos);
  EXPECT_NE(m.html.find("&lt;b&gt;box"), std::string::npos);
}

TEST(RenderEventMail, WrittenInTheAccountsLanguage) {
  // The full-width colon among the absent strings stands for Chinese wording in general: one label
  // left untranslated in an English mail brings it in. Only the plain text is searched for these;
  // the subject is compared whole.
  struct Case {
    MailLanguage language;
    std::string_view type;
    std::string_view subject;
    std::vector<std::string_view> lines;  // in the plain text
    std::vector<std::string_view> absent;
  };
  const Case cases[] = {
      {MailLanguage::kEnglish,
       protocol::kCompleted,
       "[Quillmark] proj: Task completed, took 4 min",
       {"Claude Code in \"proj\" completed a task\n", "Agent: Claude Code\n", "Project: proj\n",
        "Duration: 4 min\n", "Finished: 2026-12-15 19:04 UTC\n", "== Prompt ==\n",
        "== Final reply ==\n", "quillmark prefs paused=true", "This mail was sent by Quillmark."},
       {"：", "智能体", "用时", "此邮件"}},
      {MailLanguage::kEnglish,
       protocol::kFailed,
       "[Quillmark] proj: Task failed, took 4 min",
       {"Claude Code in \"proj\" failed\n", "Ended: 2026-12-15 19:04 UTC\n"},
       {"：", "执行"}},
      {MailLanguage::kEnglish,
       protocol::kNeedsInput,
       "[Quillmark] proj: Waiting for input",
       {"is waiting for your input\n", "Time: "},
       {"：", "took"}},
      {MailLanguage::kEnglish,
       protocol::kPermissionRequired,
       "[Quillmark] proj: Permission request",
       {"is asking for a permission\n"},
       {"："}},
      {MailLanguage::kChinese,
       protocol::kCompleted,
       "[Quillmark] proj：任务完成，用时 4 分钟",
       {"Claude Code 在「proj」中完成了任务\n", "智能体：Claude Code\n", "用时：4 分钟\n",
        "【本轮输入】\n", "更改邮件通知的内容", "此邮件由 Quillmark 发送。"},
       {"Agent", "Duration"}},
      {MailLanguage::kChinese,
       protocol::kNeedsInput,
       "[Quillmark] proj：等待输入",
       {"正在等待你的输入\n"},
       {"Agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    protocol::Event e = SampleEvent();
    e.type = std::string(c.type);
    // ASCII replaces the Chinese sample texts, so Chinese found in an English mail can only come
    // from the renderer.
    e.input = "fix it";
    e.output = "fixed";
    Mail m;
    RenderEventMail(e, "", m, c.language);
    EXPECT_EQ(m.subject, c.subject);
    for (std::string_view want : c.lines)
      EXPECT_NE(m.text.find(want), std::string::npos) << want << "\n" << m.text;
    for (std::string_view no : c.absent)
      EXPECT_EQ(m.text.find(no), std::string::npos) << no << "\n" << m.text;
    EXPECT_NE(m.html.find(c.language == MailLanguage::kEnglish ? "<html lang=\"en\">"
                                                               : "<html lang=\"zh-CN\">"),
              std::string::npos);
  }
  // An unreadable turn says so in the mail's language too.
  protocol::Event blank = SampleEvent();
  // SampleEvent sets no summary, so clearing these two leaves the event without any text.
  blank.input.clear();
  blank.output.clear();
  blank.duration_seconds.reset();
  Mail m;
  RenderEventMail(blank, "box", m, MailLanguage::kEnglish);
  for (std::string_view want : {"could not be read", "Duration: unknown\n", "Device: box\n"})
    EXPECT_NE(m.text.find(want), std::string::npos) << want << "\n" << m.text;
}

TEST(MailLanguageOf, OnlyEnglishIsEnglish) {
  EXPECT_EQ(MailLanguageOf("en"), MailLanguage::kEnglish);
  // The match is exact: upper case "EN" falls back to Chinese just as an empty code does.
  for (std::string_view code : {"", "zh", "EN", "fr"})
    EXPECT_EQ(MailLanguageOf(code), MailLanguage::kChinese) << code;
}

TEST(RenderOtherMails, FollowTheLanguage) {
  Mail code, test, alert;
  RenderCodeMail("123456", 10, code, MailLanguage::kEnglish);
  EXPECT_EQ(code.subject, "Quillmark sign-in code: 123456");
  EXPECT_NE(code.text.find("Valid for 10 minutes."), std::string::npos) << code.text;
  RenderTestMail(test, MailLanguage::kEnglish);
  EXPECT_EQ(test.subject, "[Quillmark] Test mail");
  RenderSignInAlertMail(20, alert, MailLanguage::kEnglish);
  EXPECT_NE(alert.text.find("entered wrongly 20 times"), std::string::npos) << alert.text;
  for (const Mail* m : {&code, &test, &alert}) {
    EXPECT_EQ(m->text.find("："), std::string::npos) << m->text;
    EXPECT_EQ(m->text.find("验证码"), std::string::npos) << m->text;
  }
}

TEST(RenderCodeMail, SaysCodeAndValidity) {
  Mail m;
  // No language is passed here, which also pins Chinese as the default.
  RenderCodeMail("123456", 10, m);
  EXPECT_EQ(m.subject, "Quillmark 登录验证码：123456");
  for (const std::string& body : {m.text, m.html}) {
    for (std::string_view want : {"123456", "10 分钟内有效", "如果不是你本人操作，请忽略此邮件。"}) {
      EXPECT_NE(body.find(want), std::string::npos) << want << " in\n" << body;
    }
  }
}

TEST(RenderTestMail, SaysWhereNotificationsGo) {
  Mail m;
  RenderTestMail(m);
  EXPECT_EQ(m.subject, "[Quillmark] 测试邮件");
  EXPECT_NE(m.text.find("这个地址"), std::string::npos);
  EXPECT_FALSE(m.html.empty());
}

// ---- Maildir

TEST(MaildirTransport, DeliversIntoNew) {
  testing::TempDir tmp;
  const std::string dir = tmp / "mail/box";  // parents are made too
  auto transport = NewMaildirTransport(dir, std::string(kFrom));
  Mail first = SampleMail();
  // Both mails carry the same Message-ID and date, so the file names must differ by something else
  // or one delivery would replace the other.
  Mail second = SampleMail();
  second.subject = "second";
  ASSERT_TRUE(transport->Send(first));
  ASSERT_TRUE(transport->Send(second));

  for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
    auto mode = platform::FileMode(dir + sub);
    ASSERT_TRUE(mode) << sub;
    EXPECT_EQ(*mode, 0700u) << sub;
  }
  // Maildir delivery writes a message under tmp and moves it to new when complete, so readers of
  // new do not see half a file. Anything left in tmp is an unfinished delivery.
  auto in_tmp = platform::ListDir(dir + "/tmp");
  ASSERT_TRUE(in_tmp);
  EXPECT_TRUE(in_tmp->empty());

  auto in_new = platform::ListDir(dir + "/new");
  ASSERT_TRUE(in_new);
  ASSERT_EQ(in_new->size(), 2u);
  std::vector<std::string> subjects;
  for (const auto& e : *in_new) {
    const std::string path = dir + "/new/" + e.name;
    // In Maildir names a colon introduces the flags that a reader adds later, so a new name must
    // not contain one.
    EXPECT_EQ(e.name.find_first_of(":/"), std::string::npos) << e.name;
    auto mode = platform::FileMode(path);
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, 0600u);
    subjects.push_back(Parse(testing::ReadAll(path)).subject);
  }
  // The order of the listing is not relied on. Sorted by bytes, "[" comes before "s".
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"[Quillmark] 我的项目：任务完成，用时 4 分钟", "second"}));
}

TEST(MaildirTransport, UnusableFolderIsATemporaryError) {
  testing::TempDir tmp;
  testing::WriteAll(tmp / "file", "x");
  // A regular file stands where the folder should be, so the folders below it cannot be made.
  auto transport = NewMaildirTransport(tmp / "file", std::string(kFrom));
  auto sent = transport->Send(SampleMail());
  ASSERT_FALSE(sent);
  // The trouble lies with the folder and not with the mail, so the error must not be marked as
  // permanent.
  EXPECT_FALSE(sent.error().permanent);
}

}  // namespace
}  // namespace quillmark::server
