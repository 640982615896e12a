// The wire form of an event: the compact JSON object the event stream sends to the browser page.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "event/event.h"

namespace penlark::serve {

// The wire object of e: "kind" always, then the members its kind fills; empty ones are left out.
base::json::Value toWire(const event::Event& e);

// The event-stream frame of one payload: a "data: " line for each of its lines (a line feed, a
// carriage return or the two together end one, as a reader splits them), then the blank line
// that ends the event. A payload holding a line break still arrives as one event whose data are
// its lines joined by line feeds.
std::string EventFrame(std::string_view payload);

// Whether a payload of this kind may be lost by a reader that falls behind. Approval and question
// requests and the end of a turn may not: the page would wait for them forever.
bool Droppable(event::Kind kind);

// Whether a pricing currency is US dollars ("usd" or "$", any case): only then is a cost also
// given as costUsd.
bool IsUSD(const std::string& currency);

}  // namespace penlark::serve
