// Planted breaches of the naming rule, one or more of each kind; check.sh expects every line
// marked `breach:` to be reported, with the kind and the name.
#include "violations.h"

#include <vector>

namespace penlark::lintfixture {

constexpr int defaultWidth = 80;     // breach: constexpr variable 'defaultWidth'
extern const int MaxRetries;         // breach: global constant 'MaxRetries'
const int MaxRetries = 3;

using byte_list = std::vector<unsigned char>;  // breach: type alias 'byte_list'

enum class Color { red, Green };     // breach: scoped enum constant 'red'

class Counter {
 public:
  int total_count = 0;               // breach: public member 'total_count'
  static constexpr int Limit = 4;    // breach: constexpr variable 'Limit'

 protected:
  int seen;                          // breach: protected member 'seen'
};

int parse_line(const std::string& rawLine) {  // breach: function 'parse_line' and parameter 'rawLine'
  int lineCount = 0;                 // breach: local variable 'lineCount'
  for (char c : rawLine) lineCount += c == '\n';
  return lineCount + defaultWidth + MaxRetries;
}

int lineReader::ReadAll(int maxBytes) { return maxBytes + bufferSize_; }
int lineReader::read_line() { return 0; }

}  // namespace penlark::lintfixture

namespace LintFixture {              // breach: namespace 'LintFixture'
int Unused() { return 0; }
}  // namespace LintFixture
