// The wire form of an event: the compact JSON object the event stream sends to the browser page.
#pragma once

#include <string>

#include "base/json.h"
#include "event/event.h"

namespace penlark::serve {

// The wire object of e: "kind" always, then the members its kind fills; empty ones are left out.
base::json::Value toWire(const event::Event& e);

// Whether a payload of this kind may be lost by a reader that falls behind. Approval and question
// requests and the end of a turn may not: the page would wait for them forever.
bool Droppable(event::Kind kind);

// Whether a pricing currency is US dollars ("usd" or "$", any case): only then is a cost also
// given as costUsd.
bool IsUSD(const std::string& currency);

}  // namespace penlark::serve
