// What each mail of the service says: a notification for one event, a sign-in code, a
// test mail. Subject, plain text and HTML; everything the user's agent produced is
// escaped in the HTML and kept whole (the client already limits its length).
#pragma once

#include <string>
#include <string_view>

#include "protocol/event.h"
#include "server/mail.h"

namespace quillmark::server {

// Fills subject, text and html; to, message_id and date are the caller's. The event's
// texts are mailed as they arrived (blank under privacy mode); an event without any text
// says that the turn's text could not be read rather than sending an empty mail. device
// is the posting device's name (none: left out); times are written in the event's zone.
// The mail ends with how to change what is mailed and how to pause.
void RenderEventMail(const protocol::Event& event, std::string_view device, Mail& mail);
void RenderCodeMail(std::string_view code, int valid_minutes, Mail& mail);
void RenderTestMail(Mail& mail);
// Tells the owner that codes for the address were guessed wrong this often in a day.
void RenderSignInAlertMail(int failures, Mail& mail);

}  // namespace quillmark::server
