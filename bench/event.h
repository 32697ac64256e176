// The event the benchmarks queue: a finished task with a prompt and a reply of typical
// length.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "protocol/event.h"

inline quillmark::protocol::Event MakeEvent(
    const std::string& id, quillmark::Time finished,
    std::string_view type = quillmark::protocol::kCompleted) {
  using namespace std::chrono_literals;
  quillmark::protocol::Event e;
  e.event_id = id;
  e.type = std::string(type);
  e.agent = "claude";
  e.project = "quillmark";
  e.session_id = "5f0c2a9e-7d41-4c39-9b1e-2f6a8d3c4e10";
  e.task_id = "turn-" + id;
  e.started_at = finished - 5min;
  e.finished_at = finished;
  e.duration_seconds = 300;
  e.input = std::string(400, 'p');
  e.output = std::string(1200, 'r');
  e.content_complete = true;
  return e;
}
