#include "server/mail_render.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/agents.h"

namespace quillmark::server {

namespace {

struct Field {
  std::string_view label;
  std::string value;
};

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

constexpr std::string_view kFooter = "此邮件由 Quillmark 发送。";
constexpr std::string_view kChangeWhatIsMailed =
    "更改邮件通知的内容：打开 Quillmark 的偏好设置，或运行 quillmark prefs；暂停通知：quillmark "
    "prefs paused=true。";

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

std::string RenderText(const Content& c) {
  std::string out = c.headline + "\n\n";
  if (!c.code.empty()) out += "    " + c.code + "\n\n";
  for (const auto& f : c.fields) {
    out += f.label;
    out += "：";
    out += f.value;
    out += '\n';
  }
  if (!c.fields.empty()) out += '\n';
  for (const auto& n : c.notes) out += n + "\n\n";
  for (const auto& s : c.sections) {
    out += "【";
    out += s.heading;
    out += "】\n";
    out += s.body;
    if (!s.body.ends_with('\n')) out += '\n';
    out += '\n';
  }
  if (!c.after.empty()) out += c.after + "\n\n";
  out += "-- \n";
  out += kFooter;
  out += '\n';
  return out;
}

std::string RenderHtml(const Content& c, std::string_view title) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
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
  AppendEscaped(out, kFooter);
  out += "</p>\n</div>\n</body></html>\n";
  return out;
}

void Fill(const Content& c, std::string subject, Mail& mail) {
  mail.text = RenderText(c);
  mail.html = RenderHtml(c, subject);
  mail.subject = std::move(subject);
}

struct TypeText {
  std::string_view label;     // in the subject
  std::string_view phrase;    // in the headline, after the agent and project
  std::string_view time_label;
};

TypeText TextsFor(std::string_view type) {
  if (type == protocol::kCompleted) return {"任务完成", "完成了任务", "完成时间"};
  if (type == protocol::kFailed) return {"执行失败", "执行失败", "结束时间"};
  if (type == protocol::kNeedsInput) return {"等待输入", "正在等待你的输入", "时间"};
  if (type == protocol::kPermissionRequired) return {"权限请求", "正在请求权限", "时间"};
  return {"通知", "发来通知", "时间"};
}

// "N 秒" under a minute, else whole minutes rounded down.
std::string DurationText(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " 秒";
  return std::to_string(seconds / 60) + " 分钟";
}

// In the device's zone when it said which, with the offset; else in UTC.
std::string TimeText(Time t, std::optional<int> offset_minutes) {
  using namespace std::chrono;
  const int offset = offset_minutes.value_or(0);
  const auto mins = floor<minutes>(t) + minutes(offset);
  const auto day = floor<days>(mins);
  const year_month_day ymd(day);
  const hh_mm_ss hms(mins - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  std::string out = buf;
  if (!offset_minutes) return out + " UTC";
  const int a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, " (UTC%c%02d:%02d)", offset < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

}  // namespace

void RenderEventMail(const protocol::Event& event, std::string_view device, Mail& mail) {
  const TypeText texts = TextsFor(event.type);
  const std::string agent(protocol::AgentProductName(event.agent));
  const std::string project =
      event.project.empty() ? std::string(protocol::kUntitledProject) : event.project;
  const bool known_duration = event.duration_seconds && *event.duration_seconds >= 0;

  std::string subject = "[Quillmark] " + project + "：" + std::string(texts.label);
  if (known_duration && (event.type == protocol::kCompleted || event.type == protocol::kFailed)) {
    subject += "，用时 " + DurationText(*event.duration_seconds);
  }

  Content c;
  c.headline = agent + " 在「" + project + "」中" + std::string(texts.phrase);
  c.fields = {{"智能体", agent}, {"项目", project}};
  // Where it ran, for a reader with several machines and checkouts.
  if (!device.empty()) c.fields.push_back({"设备", std::string(device)});
  if (!event.project_path.empty()) c.fields.push_back({"目录", event.project_path});
  c.fields.push_back({"用时", known_duration ? DurationText(*event.duration_seconds) : "未知"});
  c.fields.push_back({texts.time_label, event.finished_at == kZeroTime
                                            ? "未知"
                                            : TimeText(event.finished_at, event.utc_offset_minutes)});
  if (!event.summary.empty()) c.notes.push_back(event.summary);
  if (event.input.empty() && event.output.empty()) {
    c.notes.emplace_back("本轮输入与输出未能读取（或已开启隐私保护）。");
  }
  if (!event.input.empty()) c.sections.push_back({"本轮输入", event.input});
  if (!event.output.empty()) c.sections.push_back({"最终输出", event.output});
  c.after = std::string(kChangeWhatIsMailed);
  Fill(c, std::move(subject), mail);
}

void RenderCodeMail(std::string_view code, int valid_minutes, Mail& mail) {
  Content c;
  c.headline = "你的 Quillmark 登录验证码：";
  c.code = std::string(code);
  c.notes = {
      std::to_string(valid_minutes) + " 分钟内有效。",
      "如果不是你本人操作，请忽略此邮件。",
  };
  Fill(c, "Quillmark 登录验证码：" + std::string(code), mail);
}

void RenderSignInAlertMail(int failures, Mail& mail) {
  Content c;
  c.headline = "有人多次输入了错误的 Quillmark 登录验证码。";
  c.notes = {
      "过去 24 小时内，你的邮箱地址的登录验证码被输错了 " + std::to_string(failures) +
          " 次。为安全起见，之前发出的验证码都已失效。",
      "如果是你本人操作，请重新获取验证码；如果不是，你的账号仍然安全，无需处理。",
  };
  Fill(c, "[Quillmark] 登录验证码多次输错", mail);
}

void RenderTestMail(Mail& mail) {
  Content c;
  c.headline = "这是一封 Quillmark 测试邮件。";
  c.notes = {
      "收到这封邮件，说明邮件发送设置无误：之后的任务通知都会发送到这个地址。",
  };
  Fill(c, "[Quillmark] 测试邮件", mail);
}

}  // namespace quillmark::server
