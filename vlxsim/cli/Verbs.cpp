/*
 * Turns the words typed after a command's name into a Given, or into a one-line refusal, and
 * prints the table of commands as the usage. Dispatch leads the way: Reader sorts the words into
 * options and operands, CheckGiven and then CheckCount hold them against the table, and only after
 * that does the command's own function run. The first step that fails supplies the message.
 * ReadTyped puts the completion's words through the same Reader in its lenient mode and skips both
 * checks. Options are known by the address of their table entry throughout, so a Given must be
 * built from the options of the verb it is read for.
 */
#include "vlxsim/cli/Verbs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vlxsim::cli {

// Messages use the long form even when the short one was typed: status -o without a value says
// that --output needs a list of columns.
std::string Option::Spelled() const {
    return name != nullptr ? std::string("--") + name : std::string("-") + letter;
}

const Option* Given::Named(const char* option) const {
    for (const Option& each : m_options) {
        // The letter is looked at only when the option has no long form, so "v" finds the -v of
        // serve, but "o" does not find --output and ends in the abort below.
        if ((each.name != nullptr && std::strcmp(each.name, option) == 0) ||
            (each.name == nullptr && option[0] == each.letter && option[1] == '\0')) {
            return &each;
        }
    }
    // What a user types cannot lead here, because Reader refuses unknown options first; only a
    // command asking for an option its own table lacks does.
    std::fprintf(stderr, "vlxsim: the command's table names no option \"%s\"\n", option);
    std::abort();
}

int Given::CountOf(const Option* named) const {
    int count = 0;
    for (const auto& [given, value] : m_given) {
        count += given == named ? 1 : 0;
    }
    return count;
}

// The result is "" both for an option not given and for one that takes no value, so a command asks
// Has about the latter.
std::string Given::ValueOf(const Option* named) const {
    std::string last;
    for (const auto& [given, value] : m_given) {
        if (given == named) {
            last = value;
        }
    }
    return last;
}

const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : Verbs()) {
        if (name == verb.name) {
            return &verb;
        }
    }
    return nullptr;
}

const Option* FindOption(const Verb& verb, const std::string& name) {
    for (const Option& option : verb.options) {
        // An option with only a short form has a null name, which must not be compared with a
        // string.
        if (option.name != nullptr && name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

const Option* FindOption(const Verb& verb, char letter) {
    for (const Option& option : verb.options) {
        // 0 stands for no short form, so such an option must not match even when the letter asked
        // for is 0.
        if (option.letter != 0 && option.letter == letter) {
            return &option;
        }
    }
    return nullptr;
}

namespace {

// The one way every command says that it has no such option.
std::string NoOption(const Verb& verb, const std::string& word) {
    return std::string(verb.name) + ": no option \"" + word + "\" (vlxsim " + verb.name +
           " --help)";
}

// The words of one command read by its options. Reading what is typed for the completion, it
// takes what it would refuse, and notes the option whose value is the word being typed.
class Reader {
  public:
    // Keeps references to the verb and the words, so both must outlive the reader.
    Reader(const Verb& verb, const Arguments& words, Given* given, bool lenient)
        : m_verb(verb), m_words(words), m_given(given), m_lenient(lenient) {}

    bool Read() {
        // A command without options takes every word as its own, "-1" and "-" alike.
        bool optionsEnd = m_verb.options.empty();
        // The position is a member because TakeValue moves it on to the word it uses as a value;
        // the loop's own step then passes that word.
        for (; m_at < m_words.size(); ++m_at) {
            const std::string& word = m_words[m_at];
            // Operands and options may be mixed in any order. An empty word and a single "-" are
            // operands, and so is everything after "--", a second "--" included.
            if (optionsEnd || word.size() < 2 || word[0] != '-') {
                m_given->operands.push_back(word);
            } else if (word == "--") {
                optionsEnd = true;
            } else if (!(word[1] == '-' ? ReadLong(word) : ReadShort(word))) {
                return false;
            }
        }
        return true;
    }

    std::string error;
    const Option* awaited = nullptr;  // lenient: the option the next word is the value of

  private:
    // True lets the reading go on, so in lenient mode an unknown option is passed over, though the
    // error text is set all the same.
    bool Refuse(const std::string& word) {
        error = NoOption(m_verb, word);
        return m_lenient;
    }

    // Where an option's value is the next word: the word, or false when there is none.
    bool TakeValue(const Option& option, std::string* value) {
        // The next word is taken whatever it looks like: -o --wide makes "--wide" the value.
        if (m_at + 1 == m_words.size()) {
            awaited = &option;
            error = std::string(m_verb.name) + ": " + option.Spelled() + " needs " + option.value;
            return false;
        }
        *value = m_words[++m_at];
        return true;
    }

    // Short options given together as getopt takes them: one that takes a value ends the word
    // with it, the rest of the word or the next one.
    bool ReadShort(const std::string& word) {
        for (std::size_t at = 1; at < word.size(); ++at) {
            const Option* option = FindOption(m_verb, word[at]);
            std::string value;
            if (option == nullptr) {
                if (!Refuse(std::string("-") + word[at])) {
                    return false;
                }
            } else if (option->value == nullptr) {
                m_given->Add(option, "");
            } else if (at + 1 < word.size() || TakeValue(*option, &value)) {
                m_given->Add(option, at + 1 < word.size() ? word.substr(at + 1) : value);
                return true;
            } else {
                return false;
            }
        }
        return true;
    }

    bool ReadLong(const std::string& word) {
        const std::size_t equals = word.find('=');
        // Without an equals sign the length is npos - 2, which substr cuts to the end of the word.
        // With one, the first divides name from value, so --program=a=b gives "a=b".
        const Option* option = FindOption(m_verb, word.substr(2, equals - 2));
        const bool joined = equals != std::string::npos;
        if (option == nullptr || (joined && option->value == nullptr)) {
            return Refuse(word);
        }
        std::string value;
        if (joined) {
            value = word.substr(equals + 1);
        } else if (option->value != nullptr && !TakeValue(*option, &value)) {
            return false;
        }
        m_given->Add(option, value);
        return true;
    }

    const Verb& m_verb;
    const Arguments& m_words;
    Given* m_given;
    bool m_lenient;
    std::size_t m_at = 0;
};

// What the table says of the options given: each within its times, with a value where it takes
// one, and one that stands alone with no other.
bool CheckGiven(const Verb& verb, const Given& given, std::string* error) {
    // Goes by the table's order, not the order typed, so with several mistakes the option listed
    // first is the one reported.
    for (const Option& option : verb.options) {
        const int count = given.CountOf(&option);
        if (count > option.most && !option.lastCounts) {
            *error =
                std::string(verb.name) + ": " + option.Spelled() +
                (option.most == 1 ? " given twice"
                                  : " given more than " + std::to_string(option.most) + " times") +
                (option.once != nullptr ? std::string(": ") + option.once : "");
            return false;
        }
        // Catches --output= and an empty word given as the value. Only the last value is looked
        // at, so where lastCounts allows it, --for= --for=5 passes.
        if (option.value != nullptr && count != 0 && given.ValueOf(&option).empty()) {
            *error = std::string(verb.name) + ": " + option.Spelled() + " needs " + option.value;
            return false;
        }
        // By now the option itself has been counted once at most, unless its entry allows more, so
        // a total above 1 means another stands beside it.
        if (option.alone && count != 0 && given.OptionsGiven() > 1) {
            *error = std::string(verb.name) + " " + option.Spelled() + " takes no other option";
            return false;
        }
    }
    return true;
}

std::string Arity(const Verb& verb) {
    const int least = verb.leastOperands, most = verb.mostOperands;
    const auto count = [](int n) {
        return std::to_string(n) + (n == 1 ? " argument" : " arguments");
    };
    if (most == 0) {
        return "no arguments";
    }
    if (most == kAnyNumber) {
        return "at least " + count(least);
    }
    if (least == most) {
        return count(least);
    }
    // Gives "3 or 4 arguments" for delay, while fail, with 1 and 3, falls through to "1 to 3
    // arguments". A least of 0 is left out so that config reads "at most 1 argument".
    if (least + 1 == most && least != 0) {
        return std::to_string(least) + " or " + count(most);
    }
    return (least == 0 ? "at most " : std::to_string(least) + " to ") + count(most);
}

// The one way every command says that it was given too few words or too many.
bool CheckCount(const Verb& verb, std::size_t operands, std::string* error) {
    const int n = static_cast<int>(operands);
    // kAnyNumber is -1, so without its own test the upper bound would refuse every count.
    if (n >= verb.leastOperands && (verb.mostOperands == kAnyNumber || n <= verb.mostOperands)) {
        return true;
    }
    *error = std::string(verb.name) + " takes " + Arity(verb) + ", not " + std::to_string(n) +
             " (usage: vlxsim " + verb.name + (*verb.synopsis != 0 ? " " : "") + verb.synopsis +
             ")";
    return false;
}

}  // namespace

bool ReadOptions(const Verb& verb, const Arguments& words, Given* given, std::string* error) {
    Reader reader(verb, words, given, false);
    if (!reader.Read()) {
        *error = reader.error;
        return false;
    }
    return CheckGiven(verb, *given, error);
}

const Option* ReadTyped(const Verb& verb, const Arguments& words, Given* given) {
    Reader reader(verb, words, given, true);
    // The result can be ignored: in lenient mode reading fails only where a value is missing, and
    // awaited then holds that option.
    reader.Read();
    return reader.awaited;
}

Outcome Dispatch(const Verb& verb, const Arguments& words) {
    Given given(verb.options);
    std::string error;
    if (!ReadOptions(verb, words, &given, &error) ||
        !CheckCount(verb, given.operands.size(), &error)) {
        return Error(2, error);
    }
    return verb.run(given);
}

std::string Usage() {
    constexpr std::size_t kSummaryColumn = 30;
    std::string usage =
        "usage: vlxsim COMMAND [ARGUMENTS]   (vlxsim COMMAND --help for one command)\n"
        "       vlxsim --help | --version\n"
        "Watches and steers the simulated I/O backplane shared by every program that\n"
        "loads the simulated library: the file VLXSIM_BACKPLANE names, or the default\n"
        "one.\n"
        "\n";
    for (const Verb& verb : Verbs()) {
        std::string line = std::string("  ") + verb.name;
        if (*verb.synopsis != 0) {
            line.append(" ").append(verb.synopsis);
        }
        // The inner min keeps the unsigned subtraction from wrapping on a long line. The status
        // line is 26 long and gets 4 blanks; the diff line is 35 long and gets the least, 2, so
        // its summary starts further right.
        line.append(
            std::max<std::size_t>(kSummaryColumn - std::min(line.size(), kSummaryColumn), 2), ' ');
        usage += line + verb.summary + "\n";
    }
    return usage;
}

}  // namespace vlxsim::cli
