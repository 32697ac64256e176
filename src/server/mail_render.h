// What each mail of the service says: a notification for one event, a sign-in code, a
// test mail. Subject, plain text and HTML; everything the user's agent produced is
// escaped in the HTML and kept whole (the client already limits its length).
#pragma once

#include <string>
#include <string_view>

#include "protocol/event.h"
#include "server/mail.h"

namespace quillmark::server {

// The language a mail is written in: the account's choice, Chinese when it made none
// (what clients that do not send one have always been mailed).
enum class MailLanguage { kChinese, kEnglish };
// "en" is English; anything else, also nothing, is Chinese.
MailLanguage MailLanguageOf(std::string_view code);

// Fills subject, text and html; to, message_id and date are the caller's. The event's
// texts are mailed as they arrived (blank under privacy mode); an event without any text
// says that the turn's text could not be read rather than sending an empty mail. device
// is the posting device's name (none: left out); times are written in the event's zone.
// The mail ends with how to change what is mailed and how to pause.
void RenderEventMail(const protocol::Event& event, std::string_view device, Mail& mail,
                     MailLanguage language = MailLanguage::kChinese);
// The subject RenderEventMail writes, alone.
std::string EventMailSubject(const protocol::Event& event,
                             MailLanguage language = MailLanguage::kChinese);
void RenderCodeMail(std::string_view code, int valid_minutes, Mail& mail,
                    MailLanguage language = MailLanguage::kChinese);
void RenderTestMail(Mail& mail, MailLanguage language = MailLanguage::kChinese);
// Tells the owner that codes for the address were guessed wrong this often in a day.
void RenderSignInAlertMail(int failures, Mail& mail,
                           MailLanguage language = MailLanguage::kChinese);

}  // namespace quillmark::server
