#pragma once
// The commands of the vlxsim program as one table: each with its synopsis, its options and how
// many arguments it takes, so that its words are read, counted and refused in one place, and
// the usage and the shell's completion are made from what the table says.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vlxsim/cli/Outcome.h"

namespace vlxsim::cli {

// What the shell's completion offers where a word is to be typed, besides the words named.
enum class FileOffer { kNone, kFiles, kFolders, kScenarios };

struct Offers {
    FileOffer files = FileOffer::kNone;
    std::vector<std::string> words;
};

enum class ValueOffer { kNone, kFiles, kFolders, kColumns, kChoices };

// One option of a command: -x, --name or both, with a value or none.
struct Option {
    char letter = 0;              // its short form, 0 for none
    const char* name = nullptr;   // its long form without the dashes, nullptr for none
    const char* value = nullptr;  // what its value is, as "needs" says it; nullptr: it takes none
    ValueOffer offer = ValueOffer::kNone;
    const char* choices = "";    // with kChoices: the values, blank separated
    int most = 1;                // how many times it may be given
    bool alone = false;          // it takes no other option beside it
    const char* once = nullptr;  // why it is taken once, said when it is given twice
    bool lastCounts = false;  // it may be given again, the last one counting (still offered once)

    std::string Spelled() const;  // "--name", or "-x" when it has no long form
};

// The words of a command as its options read them: each option given with its value, in order,
// and the words that are no option.
class Given {
  public:
    explicit Given(std::span<const Option> options) : m_options(options) {}

    // By the option's long form, or its short one as "v"; one the command's table does not
    // name is a fault of the program, stopped on at once.
    bool Has(const char* option) const { return Count(option) != 0; }
    int Count(const char* option) const { return CountOf(Named(option)); }
    std::string Value(const char* option) const { return ValueOf(Named(option)); }

    int CountOf(const Option* option) const;
    std::string ValueOf(const Option* option) const;  // the last one given, "" for none

    void Add(const Option* option, std::string value) {
        m_given.emplace_back(option, std::move(value));
    }
    std::size_t OptionsGiven() const { return m_given.size(); }
    // Each option with its value, in the order given, for a command that reads them so.
    const std::vector<std::pair<const Option*, std::string>>& InOrder() const { return m_given; }

    Arguments operands;

  private:
    const Option* Named(const char* option) const;

    std::span<const Option> m_options;
    std::vector<std::pair<const Option*, std::string>> m_given;
};

struct Verb {
    const char* name = "";
    const char* synopsis = "";  // its arguments, as the usage lists them
    const char* summary = "";   // what it does, in a few words
    std::span<const Option> options = {};
    int leastOperands = 0;
    int mostOperands = 0;                    // kAnyNumber: no bound
    Outcome (*run)(const Given&) = nullptr;  // with its words read by the table
    const char* help = "";
    std::string (*moreHelp)() = nullptr;  // what follows the help, made from what it describes
    Offers (*operandOffers)(const Arguments& before) = nullptr;  // for the next word no option
    // The status of a write error on standard output: 1, or another where 1 says something else
    // (diff's "they differ").
    int writeErrorStatus = 1;
};

inline constexpr int kAnyNumber = -1;

std::span<const Verb> Verbs();
const Verb* FindVerb(const std::string& name);
const Option* FindOption(const Verb& verb, const std::string& name);  // by its long form
const Option* FindOption(const Verb& verb, char letter);

// Reads the words by the command's options: grouped short ones as getopt takes them ("-nr",
// "-nro COLUMNS", "-rnoCOLUMNS"), --name and --name=VALUE, each no more than its times, and
// "--" before words that are no options. False with what is wrong.
bool ReadOptions(const Verb& verb, const Arguments& words, Given* given, std::string* error);

// The words typed so far, read as ReadOptions reads them but taking what it would refuse; the
// option whose value the next word is, or nullptr.
const Option* ReadTyped(const Verb& verb, const Arguments& words, Given* given);

// Reads, counts and runs the command's words, or refuses them in one line.
Outcome Dispatch(const Verb& verb, const Arguments& words);

// The program's usage: every command of the table with its synopsis and summary.
std::string Usage();

// What the shell's completion offers for the words typed after the program's name, the last
// being the one typed so far: first a line naming the kind of file offered ("-" for none),
// then the words, one a line.
std::string Completion(const Arguments& typed);

}  // namespace vlxsim::cli
