// Planted breaches of the naming rule in a header, to show that project headers are linted.
// Each line marked `breach:` must be reported by `make lint`; see check.sh.
#pragma once

#include <string>

namespace penlark::lintfixture {

struct lineReader {                  // breach: struct 'lineReader'
  std::string name;                  // breach: public member 'name'
  int ReadAll(int maxBytes);         // breach: parameter 'maxBytes'
  int read_line();                   // breach: method 'read_line'

 private:
  int bufferSize_ = 0;               // breach: private member 'bufferSize_'
};

}  // namespace penlark::lintfixture
