// The caps, defined here.
#pragma once

namespace penlark::sandbox {

struct Caps {
  int Processes = 512;
};

}  // namespace penlark::sandbox
