// A second Caps with the same fields, and a comment that names struct Caps { } without defining it.
#pragma once

namespace penlark::config {

struct Caps final {
  int Processes = 0;
};

}  // namespace penlark::config
