// What the shell's completion offers, read from the command table: the bash function asks
// `vlxsim --complete WORDS...` and offers what it prints.

#include <cctype>
#include <sstream>

#include "vlxsim/cli/Verbs.h"
#include "vlxsim/cli/status/Table.h"

namespace vlxsim::cli {
namespace {

// A list of columns: after what is typed up to its last comma, the columns not yet in it.
Offers ColumnOffers(const std::string& current) {
    const std::string typed = current.substr(0, current.rfind(',') + 1);
    std::string upper = "," + typed;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    Offers offers;
    std::istringstream names(ColumnNames());
    for (std::string name; std::getline(names, name, ',');) {
        if (upper.find("," + name + ",") == std::string::npos) {
            offers.words.push_back(typed + name);
        }
    }
    return offers;
}

Offers ValueOffers(const Option& option, const std::string& current) {
    Offers offers;
    switch (option.offer) {
        case ValueOffer::kFiles:
            offers.files = FileOffer::kFiles;
            break;
        case ValueOffer::kFolders:
            offers.files = FileOffer::kFolders;
            break;
        case ValueOffer::kColumns:
            return ColumnOffers(current);
        case ValueOffer::kChoices: {
            std::istringstream choices(option.choices);
            for (std::string choice; choices >> choice;) {
                offers.words.push_back(choice);
            }
            break;
        }
        case ValueOffer::kNone:
            break;  // a value of the user's own
    }
    return offers;
}

// The options not given up to their times; one that stands alone only first, and nothing
// beside it once given. A short option given more than once is also offered doubled.
void OptionOffers(const Verb& verb, const Given& given, bool first, Offers* offers) {
    for (const Option& option : verb.options) {
        if (option.alone && given.CountOf(&option) != 0) {
            offers->words.clear();
            return;
        }
    }
    for (const Option& option : verb.options) {
        const int count = given.CountOf(&option);
        if ((option.alone && !first) || count >= option.most) {
            continue;
        }
        offers->words.push_back(option.Spelled());
        if (option.most == 2 && option.name == nullptr && count == 0) {
            offers->words.push_back(std::string("-") + option.letter + option.letter);
        }
    }
}

// Where a file is offered, an option is offered only once a dash is typed.
Offers VerbOffers(const Verb& verb, const Arguments& before, const std::string& current) {
    Given given(verb.options);
    if (const Option* awaited = ReadTyped(verb, before, &given)) {
        return ValueOffers(*awaited, current);
    }
    Offers offers;
    const int operands = static_cast<int>(given.operands.size());
    if (verb.operandOffers != nullptr &&
        (verb.mostOperands == kAnyNumber || operands < verb.mostOperands)) {
        offers = verb.operandOffers(given.operands);
    }
    if (offers.files != FileOffer::kNone && current.rfind('-', 0) != 0) {
        return offers;
    }
    offers.files = FileOffer::kNone;
    OptionOffers(verb, given, before.empty(), &offers);
    if (before.empty()) {
        offers.words.push_back("--help");  // before anything else only
    }
    return offers;
}

const char* FileKind(FileOffer files) {
    static const char* const kKinds[] = {"-", "files", "folders", "scenarios"};  // by FileOffer
    return kKinds[static_cast<int>(files)];
}

}  // namespace

std::string Completion(const Arguments& typed) {
    if (typed.empty()) {
        return "-\n";
    }
    const std::string& current = typed.back();
    Offers offers;
    if (typed.size() == 1) {
        for (const Verb& verb : Verbs()) {
            offers.words.emplace_back(verb.name);
        }
        offers.words.insert(offers.words.end(), {"--help", "--version"});
    } else if (const Verb* verb = FindVerb(typed[0])) {
        offers = VerbOffers(*verb, Arguments(typed.begin() + 1, typed.end() - 1), current);
    }
    std::string text = std::string(FileKind(offers.files)) + "\n";
    for (const std::string& word : offers.words) {
        if (word.rfind(current, 0) == 0) {
            text += word + "\n";
        }
    }
    return text;
}

}  // namespace vlxsim::cli
