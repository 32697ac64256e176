/*
 * Turns an event, a sign-in code, a sign-in alert or a test request into the subject, plain text
 * and HTML of a mail. Each public render function picks the word table for the language, gathers
 * what the mail says in one Content, and passes it to Fill, which writes both bodies from it, so
 * they carry the same content in the same order. Content holds raw text, and escaping happens only
 * while the HTML is written. The functions keep no state between calls; they share just the two
 * constant word tables. A Mail's other members, such as its recipient and message id, are left as
 * the caller set them.
 */
#include "server/mail_render.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/agents.h"

namespace quillmark::server {

namespace {

// The label is a view of a constant word, while the value owns its text because it is often put
// together on the spot, such as a duration or a time.
struct Field {
  std::string_view label;
  std::string value;
};

// Both members are views, so nothing long is copied, but the text behind body must outlive the
// Content. RenderEventMail points it into the caller's event and finishes rendering before it
// returns.
struct Section {
  std::string_view heading;
  std::string_view body;
};

// One mail's content, written out once as plain text and once as HTML.
struct Content {
  std::string headline;
  std::vector<Field> fields;
  std::vector<std::string> notes;  // short paragraphs after the fields
  std::vector<Section> sections;   // long texts, kept whole with their line breaks
  std::string code;                // a sign-in code, shown large
  std::string after;               // one line after the sections
};

// Every fixed text of the mails, once per language.
struct Words {
  std::string_view html_lang;
  std::string_view field_separator;              // between a field's label and its value
  std::string_view heading_open, heading_close;  // around a section's heading in plain text
  std::string_view footer;
  std::string_view change_what_is_mailed;
  std::string_view agent, project, device, folder, duration, unknown;
  std::string_view seconds, minutes;  // after the number
  std::string_view untold_text;
  std::string_view input, output;
  std::string_view subject_separator, took;
  std::string_view in_project_open, in_project_close;  // around the project in the headline
  std::string_view code_headline, code_subject, code_valid_before, code_valid_after, code_not_you;
  std::string_view alert_headline, alert_count_before, alert_count_after, alert_advice,
      alert_subject;
  std::string_view test_headline, test_note, test_subject;
};

// Spaces and punctuation belong to the words, since the renderers join the pieces without adding
// any. The initializers must follow the order of the members in Words, and a member left out is
// legal C++ that yields an empty text.
constexpr Words kChineseWords{
    .html_lang = "zh-CN",
    .field_separator = "：",
    .heading_open = "【",
    .heading_close = "】",
    .footer = "此邮件由 Quillmark 发送。",
    .change_what_is_mailed =
        "更改邮件通知的内容：打开 Quillmark 的偏好设置，或运行 quillmark prefs；"
        "暂停通知：quillmark prefs paused=true。",
    .agent = "智能体",
    .project = "项目",
    .device = "设备",
    .folder = "目录",
    .duration = "用时",
    .unknown = "未知",
    .seconds = " 秒",
    .minutes = " 分钟",
    .untold_text = "本轮输入与输出未能读取（或已开启隐私保护）。",
    .input = "本轮输入",
    .output = "最终输出",
    .subject_separator = "：",
    .took = "，用时 ",
    .in_project_open = " 在「",
    .in_project_close = "」中",
    .code_headline = "你的 Quillmark 登录验证码：",
    .code_subject = "Quillmark 登录验证码：",
    .code_valid_before = "",
    .code_valid_after = " 分钟内有效。",
    .code_not_you = "如果不是你本人操作，请忽略此邮件。",
    .alert_headline = "有人多次输入了错误的 Quillmark 登录验证码。",
    .alert_count_before = "过去 24 小时内，你的邮箱地址的登录验证码被输错了 ",
    .alert_count_after = " 次。为安全起见，之前发出的验证码都已失效。",
    .alert_advice = "如果是你本人操作，请重新获取验证码；如果不是，你的账号仍然安全，无需处理。",
    .alert_subject = "[Quillmark] 登录验证码多次输错",
    .test_headline = "这是一封 Quillmark 测试邮件。",
    .test_note = "收到这封邮件，说明邮件发送设置无误：之后的任务通知都会发送到这个地址。",
    .test_subject = "[Quillmark] 测试邮件",
};

constexpr Words kEnglishWords{
    .html_lang = "en",
    .field_separator = ": ",
    .heading_open = "== ",
    .heading_close = " ==",
    .footer = "This mail was sent by Quillmark.",
    .change_what_is_mailed =
        "To change what is mailed, open Quillmark's preferences or run quillmark prefs; to "
        "pause the mails: quillmark prefs paused=true.",
    .agent = "Agent",
    .project = "Project",
    .device = "Device",
    .folder = "Folder",
    .duration = "Duration",
    .unknown = "unknown",
    .seconds = " s",
    .minutes = " min",
    .untold_text = "This turn's prompt and reply could not be read (or privacy mode is on).",
    .input = "Prompt",
    .output = "Final reply",
    .subject_separator = ": ",
    .took = ", took ",
    .in_project_open = " in \"",
    .in_project_close = "\"",
    .code_headline = "Your Quillmark sign-in code:",
    .code_subject = "Quillmark sign-in code: ",
    .code_valid_before = "Valid for ",
    .code_valid_after = " minutes.",
    .code_not_you = "If you did not ask for it, ignore this mail.",
    .alert_headline = "Someone entered wrong Quillmark sign-in codes many times.",
    .alert_count_before =
        "In the last 24 hours, sign-in codes for your address were entered wrongly ",
    .alert_count_after = " times. To be safe, every code sent before is void.",
    .alert_advice =
        "If it was you, ask for a new code; if not, your account is still safe and "
        "nothing needs to be done.",
    .alert_subject = "[Quillmark] Sign-in code entered wrongly many times",
    .test_headline = "This is a Quillmark test mail.",
    .test_note =
        "It arrived, so mail is set up correctly: task notifications will come to this "
        "address.",
    .test_subject = "[Quillmark] Test mail",
};

// Any value other than kEnglish gets the Chinese table. Both tables have static storage, so views
// taken from them stay valid in a Content.
const Words& WordsFor(MailLanguage language) {
  return language == MailLanguage::kEnglish ? kEnglishWords : kChineseWords;
}

// Reads the input once and appends to a separate string, so the ampersand of an entity just
// written is not escaped again: "<up> & done" becomes "&lt;up&gt; &amp; done". The bytes of
// multi-byte UTF-8 characters never equal one of the five cases and pass through unchanged.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Each block ends with its own blank line and an absent block writes nothing, so optional parts
// leave no gaps. The texts go in unescaped, as plain text needs none.
std::string RenderText(const Content& c, const Words& w) {
  std::string out = c.headline + "\n\n";
  if (!c.code.empty()) out += "    " + c.code + "\n\n";
  for (const auto& f : c.fields) {
    out += f.label;
    out += w.field_separator;
    out += f.value;
    out += '\n';
  }
  // Without the check, a mail that has no fields would get a second blank line after its headline.
  if (!c.fields.empty()) out += '\n';
  for (const auto& n : c.notes) out += n + "\n\n";
  for (const auto& s : c.sections) {
    out += w.heading_open;
    out += s.heading;
    out += w.heading_close;
    out += '\n';
    out += s.body;
    // Ends the body's last line only if it is still open, so "done" and "done\n" are both followed
    // by exactly one blank line. An empty body counts as open.
    if (!s.body.ends_with('\n')) out += '\n';
    out += '\n';
  }
  if (!c.after.empty()) out += c.after + "\n\n";
  // The conventional signature delimiter, by which mail programs recognise the footer; the space
  // after the dashes is part of it.
  out += "-- \n";
  out += w.footer;
  out += '\n';
  return out;
}

// Styles sit on the elements themselves because many mail programs drop style sheets. Everything
// taken from the Content or the title must go through AppendEscaped, since project names, prompts
// and replies may contain markup; html_lang is appended directly because it comes from the
// constant tables.
std::string RenderHtml(const Content& c, std::string_view title, const Words& w) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"";
  out += w.html_lang;
  out += "\"><head><meta charset=\"utf-8\"><title>";
  AppendEscaped(out, title);
  out +=
      "</title></head>\n"
      "<body style=\"margin:0;padding:24px;background:#f5f5f3;color:#222;"
      "font-family:-apple-system,'PingFang SC','Microsoft YaHei',sans-serif;\">\n"
      "<div style=\"max-width:680px;margin:0 auto;background:#fff;border:1px solid #e2e2de;"
      "border-radius:8px;padding:24px;\">\n"
      "<h1 style=\"font-size:18px;margin:0 0 16px;\">";
  AppendEscaped(out, c.headline);
  out += "</h1>\n";
  if (!c.code.empty()) {
    out +=
        "<p style=\"font-size:32px;font-weight:bold;letter-spacing:6px;margin:8px 0 16px;"
        "font-family:Menlo,Consolas,monospace;\">";
    AppendEscaped(out, c.code);
    out += "</p>\n";
  }
  if (!c.fields.empty()) {
    out += "<table style=\"border-collapse:collapse;font-size:14px;margin:0 0 16px;\">\n";
    for (const auto& f : c.fields) {
      out += "<tr><td style=\"padding:2px 16px 2px 0;color:#666;white-space:nowrap;"
             "vertical-align:top;\">";
      AppendEscaped(out, f.label);
      out += "</td><td style=\"padding:2px 0;word-break:break-word;\">";
      AppendEscaped(out, f.value);
      out += "</td></tr>\n";
    }
    out += "</table>\n";
  }
  for (const auto& n : c.notes) {
    // The pre-wrap style keeps the line breaks of a note, such as a summary of several lines,
    // without turning them into tags. The sections below rely on it too.
    out += "<p style=\"font-size:14px;margin:0 0 16px;white-space:pre-wrap;\">";
    AppendEscaped(out, n);
    out += "</p>\n";
  }
  for (const auto& s : c.sections) {
    out += "<h2 style=\"font-size:15px;margin:20px 0 8px;\">";
    AppendEscaped(out, s.heading);
    out +=
        "</h2>\n<div style=\"white-space:pre-wrap;word-break:break-word;font-size:14px;"
        "line-height:1.6;background:#f7f7f5;border-radius:6px;padding:12px;\">";
    AppendEscaped(out, s.body);
    out += "</div>\n";
  }
  if (!c.after.empty()) {
    out += "<p style=\"font-size:13px;color:#555;margin:20px 0 0;\">";
    AppendEscaped(out, c.after);
    out += "</p>\n";
  }
  out += "<p style=\"font-size:12px;color:#888;margin:24px 0 0;\">";
  AppendEscaped(out, w.footer);
  out += "</p>\n</div>\n</body></html>\n";
  return out;
}

void Fill(const Content& c, std::string subject, const Words& w, Mail& mail) {
  mail.text = RenderText(c, w);
  mail.html = RenderHtml(c, subject, w);
  // Must stay last: RenderHtml reads the subject as the page title, and moving it earlier would
  // leave that title unspecified.
  mail.subject = std::move(subject);
}

struct TypeText {
  std::string_view label;     // in the subject
  // The English phrases start with a space because they follow the closing quote of the project;
  // the Chinese ones need none.
  std::string_view phrase;    // in the headline, after the agent and project
  std::string_view time_label;
};

// A type that matches none of the four constants still gets a general notification text, so an
// unfamiliar event can be mailed. The views point at string literals and outlive the call.
TypeText TextsFor(std::string_view type, MailLanguage language) {
  if (language == MailLanguage::kEnglish) {
    if (type == protocol::kCompleted) return {"Task completed", " completed a task", "Finished"};
    if (type == protocol::kFailed) return {"Task failed", " failed", "Ended"};
    if (type == protocol::kNeedsInput)
      return {"Waiting for input", " is waiting for your input", "Time"};
    if (type == protocol::kPermissionRequired)
      return {"Permission request", " is asking for a permission", "Time"};
    return {"Notification", " sent a notification", "Time"};
  }
  if (type == protocol::kCompleted) return {"任务完成", "完成了任务", "完成时间"};
  if (type == protocol::kFailed) return {"执行失败", "执行失败", "结束时间"};
  if (type == protocol::kNeedsInput) return {"等待输入", "正在等待你的输入", "时间"};
  if (type == protocol::kPermissionRequired) return {"权限请求", "正在请求权限", "时间"};
  return {"通知", "发来通知", "时间"};
}

// Seconds under a minute, else whole minutes rounded down.
std::string DurationText(int64_t seconds, const Words& w) {
  // 59 gives "59 s", 60 and 119 both give "1 min", and 3600 gives "60 min", as there is no step
  // for hours. Callers rule out negative values first.
  if (seconds < 60) return std::to_string(seconds) + std::string(w.seconds);
  return std::to_string(seconds / 60) + std::string(w.minutes);
}

// In the device's zone when it said which, with the offset; else in UTC.
std::string TimeText(Time t, std::optional<int> offset_minutes) {
  using namespace std::chrono;
  // Zero serves only for the arithmetic. A missing offset and a given offset of zero stay distinct
  // in the output: the first ends in " UTC", the second in " (UTC+00:00)".
  const int offset = offset_minutes.value_or(0);
  // The offset is added before the day is split off, so that the date moves with it: 02:00 UTC at
  // -330 minutes becomes 20:30 on the day before.
  const auto mins = floor<minutes>(t) + minutes(offset);
  // floor rounds towards the past, also before 1970, so the time of day left over is never
  // negative.
  const auto day = floor<days>(mins);
  const year_month_day ymd(day);
  const hh_mm_ss hms(mins - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  std::string out = buf;
  if (!offset_minutes) return out + " UTC";
  // The sign is printed on its own, because dividing -330 would give -5 and -30; from 330 the text
  // is " (UTC-05:30)".
  const int a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, " (UTC%c%02d:%02d)", offset < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

}  // namespace

// The match is exact: an empty code, "EN" or "en-US" all select Chinese.
MailLanguage MailLanguageOf(std::string_view code) {
  return code == "en" ? MailLanguage::kEnglish : MailLanguage::kChinese;
}

// Callable on its own, so a mail can be queued with its subject before its bodies are rendered. A
// completed English event of 3600 seconds in project shop gives "[Quillmark] shop: Task completed,
// took 60 min".
std::string EventMailSubject(const protocol::Event& event, MailLanguage language) {
  const Words& w = WordsFor(language);
  const TypeText texts = TextsFor(event.type, language);
  const std::string project =
      event.project.empty() ? std::string(protocol::kUntitledProject) : event.project;
  std::string subject =
      "[Quillmark] " + project + std::string(w.subject_separator) + std::string(texts.label);
  // Only the two types that end a task show a duration here; one that is missing or negative is
  // left out rather than called unknown.
  if (event.duration_seconds && *event.duration_seconds >= 0 &&
      (event.type == protocol::kCompleted || event.type == protocol::kFailed)) {
    subject += std::string(w.took) + DurationText(*event.duration_seconds, w);
  }
  return subject;
}

// Replaces the subject, text and HTML of the mail. Optional parts of the event either drop their
// row or show a word for unknown, so an event with little set still renders.
void RenderEventMail(const protocol::Event& event, std::string_view device, Mail& mail,
                     MailLanguage language) {
  const Words& w = WordsFor(language);
  const TypeText texts = TextsFor(event.type, language);
  const std::string agent(protocol::AgentProductName(event.agent));
  const std::string project =
      event.project.empty() ? std::string(protocol::kUntitledProject) : event.project;
  // A negative duration is treated like a missing one. The presence test comes first because the
  // value may not be read without it.
  const bool known_duration = event.duration_seconds && *event.duration_seconds >= 0;

  // Taken from the same function that callers use at queueing time, so both subjects agree for the
  // same event and language.
  std::string subject = EventMailSubject(event, language);

  Content c;
  c.headline = agent + std::string(w.in_project_open) + project + std::string(w.in_project_close) +
               std::string(texts.phrase);
  c.fields = {{w.agent, agent}, {w.project, project}};
  // Where it ran, for a reader with several machines and checkouts.
  if (!device.empty()) c.fields.push_back({w.device, std::string(device)});
  if (!event.project_path.empty()) c.fields.push_back({w.folder, event.project_path});
  // Unlike device and folder, this row and the time row are present in every event mail, and the
  // duration is shown here for all types, not just finished tasks.
  c.fields.push_back({w.duration, known_duration ? DurationText(*event.duration_seconds, w)
                                                 : std::string(w.unknown)});
  c.fields.push_back(
      {texts.time_label, event.finished_at == kZeroTime
                             ? std::string(w.unknown)
                             : TimeText(event.finished_at, event.utc_offset_minutes)});
  if (!event.summary.empty()) c.notes.push_back(event.summary);
  // Added only when both texts are absent. If just one is, its section is skipped without a
  // remark.
  if (event.input.empty() && event.output.empty()) c.notes.emplace_back(w.untold_text);
  if (!event.input.empty()) c.sections.push_back({w.input, event.input});
  if (!event.output.empty()) c.sections.push_back({w.output, event.output});
  c.after = std::string(w.change_what_is_mailed);
  Fill(c, std::move(subject), w, mail);
}

// The minutes are only printed, so the caller must pass the lifetime it really applies. With 10,
// the English note reads "Valid for 10 minutes."
void RenderCodeMail(std::string_view code, int valid_minutes, Mail& mail, MailLanguage language) {
  const Words& w = WordsFor(language);
  Content c;
  c.headline = std::string(w.code_headline);
  c.code = std::string(code);
  c.notes = {
      std::string(w.code_valid_before) + std::to_string(valid_minutes) +
          std::string(w.code_valid_after),
      std::string(w.code_not_you),
  };
  // The code also goes into the subject, and through it into the HTML title, so it can be read
  // from the mail list without opening the mail.
  Fill(c, std::string(w.code_subject) + std::string(code), w, mail);
}

// The wording speaks of the last 24 hours, so the caller's count must cover that same span;
// nothing here checks it.
void RenderSignInAlertMail(int failures, Mail& mail, MailLanguage language) {
  const Words& w = WordsFor(language);
  Content c;
  c.headline = std::string(w.alert_headline);
  c.notes = {
      std::string(w.alert_count_before) + std::to_string(failures) +
          std::string(w.alert_count_after),
      std::string(w.alert_advice),
  };
  Fill(c, std::string(w.alert_subject), w, mail);
}

// Takes no data besides the language. With just a headline and one note in the Content, the blocks
// for code, fields and sections are all skipped.
void RenderTestMail(Mail& mail, MailLanguage language) {
  const Words& w = WordsFor(language);
  Content c;
  c.headline = std::string(w.test_headline);
  c.notes = {std::string(w.test_note)};
  Fill(c, std::string(w.test_subject), w, mail);
}

}  // namespace quillmark::server
