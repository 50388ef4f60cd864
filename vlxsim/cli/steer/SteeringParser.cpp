/*
 * Reads the words after a steering verb into a Steering, for the command line and for scenarios.
 * ParseSteering hands the cursor to ParseVerb, which takes the words strictly in order, and a word
 * that does not fit leaves as a thrown Refusal. On its way up, the refusal may be reworded for the
 * command according to its kind, while its column stays as it was.
 */
#include <string>

#include "vlxsim/cli/steer/Steering.h"
#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::steer {
namespace {

// How the command says that its arguments are not of the verb's shape.
const char* CommandShape(Verb verb) {
    switch (verb) {
        case Verb::kFail:
            return "fail needs a slot from 0 to 7 (or all, with an operation), then optionally an "
                   "operation and a count";
        case Verb::kDelay:
            return "delay needs a slot from 0 to 7 (or all), an operation and milliseconds, then "
                   "optionally a count";
        case Verb::kHeal:
            return "heal needs a slot from 0 to 7, or all";
        case Verb::kExpire:
            return "expire needs a slot from 0 to 7";
        case Verb::kReset:
            return "reset takes no arguments";
        case Verb::kConfig:
            break;
    }
    return "config takes one list of modules, such as 0:32,1:16,5";
}

std::string Range(std::int64_t low, std::int64_t high) {
    return std::to_string(low) + " to " + std::to_string(high);
}

// Both callers look for the end of the words first, so a refusal here is about a word that is
// there. It is reworded in place and thrown on with its column and kind.
std::int64_t TakeCount(Cursor& cursor, std::int64_t least, Dialect dialect) {
    const std::string range = Range(least, kMostCalls);
    try {
        return TakeNumber(cursor, "a count from " + range, least, kMostCalls, Refusal::kCount);
    } catch (Refusal& refusal) {
        if (dialect == Dialect::kCommand) {
            refusal.what = "the count must be a whole number from " + range;
        }
        throw;
    }
}

// An operation, which must be one of a slot's unless the slot is "all".
void TakeSlottedOp(Cursor& cursor, Steering& steering, int verbColumn, Dialect dialect) {
    // The slot must already be in steering, as the check below depends on it.
    steering.op = TakeOp(cursor);
    if (!ConcernsNoSlot(steering.op) || steering.slot == VLXSIM_ALL_SLOTS) {
        return;
    }
    const std::string name = vlxsim_OpName(steering.op);
    std::string how = "use all";
    if (dialect == Dialect::kCommand) {
        how = steering.verb == Verb::kFail ? "vlxsim fail all " + name + " [COUNT]"
                                           : "vlxsim delay all " + name + " MS [COUNT]";
    }
    // The refusal points at the verb, since slot and operation are each good and only their
    // pairing is wrong. ParseSteering has no rewording for this kind, so the hint reaches the user
    // as written here.
    throw Refusal{verbColumn, name + " concerns no slot: " + how, Refusal::kNoSlot};
}

// A slot alone leaves op at -1, which Steer carries out as a fault of the slot itself. With an
// operation but no count, the count stays at its default of 1.
void ParseFail(Cursor& cursor, Steering& steering, int verbColumn, Dialect dialect) {
    // Kept before the slot is taken, so that a refusal of a lone "all" points at that word and not
    // past it.
    const int column = cursor.Column();
    steering.slot = TakeSlot(cursor, true);
    if (!cursor.AtEnd()) {
        TakeSlottedOp(cursor, steering, verbColumn, dialect);
        if (!cursor.AtEnd()) {
            // A count of 0 is accepted here, while a delay's count starts at 1.
            steering.count = TakeCount(cursor, 0, dialect);
        }
    } else if (steering.slot == VLXSIM_ALL_SLOTS) {
        throw Refusal{column, "fail all needs an operation"};
    }
}

std::int64_t TakeDelayMs(Cursor& cursor, Dialect dialect) {
    if (dialect == Dialect::kCommand) {
        return TakeNumber(cursor, "milliseconds", 0, kLongestDelayMs, Refusal::kDelay);
    }
    const std::int64_t ms = TakeDuration(cursor);
    // A duration may be longer than a delay, so the delay's own limit is checked separately.
    if (ms > kLongestDelayMs) {
        throw Refusal{cursor.Column(), "a delay of an hour at most", Refusal::kDelay};
    }
    return ms;
}

void ParseDelay(Cursor& cursor, Steering& steering, int verbColumn, Dialect dialect) {
    steering.slot = TakeSlot(cursor, true);
    TakeSlottedOp(cursor, steering, verbColumn, dialect);
    try {
        steering.ms = TakeDelayMs(cursor, dialect);
    } catch (Refusal& refusal) {
        // Only a word that is no number in range has this kind. A missing word is refused by the
        // cursor without it, and keeps that text for ParseSteering to judge.
        if (dialect == Dialect::kCommand && refusal.kind == Refusal::kDelay) {
            refusal.what = "the delay must be whole milliseconds from " + Range(0, kLongestDelayMs);
        }
        throw;
    }
    // Without a count a delay holds for every call, whereas a fault without one strikes a single
    // call.
    steering.count =
        cursor.AtEnd() ? std::int64_t{VLXSIM_EVERY_CALL} : TakeCount(cursor, 1, dialect);
}

void ParseVerb(Cursor& cursor, Steering& steering, int verbColumn, Dialect dialect) {
    switch (steering.verb) {
        case Verb::kFail:
            ParseFail(cursor, steering, verbColumn, dialect);
            break;
        case Verb::kDelay:
            ParseDelay(cursor, steering, verbColumn, dialect);
            break;
        case Verb::kHeal:
            steering.slot = TakeSlot(cursor, true);
            break;
        case Verb::kExpire:
            steering.slot = TakeSlot(cursor, false);
            break;
        case Verb::kReset:
            break;
        case Verb::kConfig:
            // A scenario's modules setting names them; the command without them prints them.
            if (dialect == Dialect::kScenario || !cursor.AtEnd()) {
                // The list is kept as text and not checked here; SteerCommand has the library
                // check it before the backplane is made. In a scenario with no word left, Take
                // refuses. The command then skips this, and listed stays false, which tells
                // SteerCommand to print the modules instead.
                steering.modules =
                    cursor.Take("modules as vlxsim config takes them (0:32,1:16,5)").text;
                steering.listed = true;
            }
            break;
    }
}

}  // namespace

Steering ParseSteering(Verb verb, int verbColumn, Cursor& cursor, Dialect dialect) {
    Steering steering;
    steering.verb = verb;
    try {
        ParseVerb(cursor, steering, verbColumn, dialect);
        // Inside the try, so that a surplus word is refused like any other and can be reworded
        // below. A scenario's cursor may still hold words that belong to its caller.
        if (dialect == Dialect::kCommand) {
            cursor.End();
        }
    } catch (Refusal& refusal) {
        // The command says its usage for any word out of place, as it always has.
        if (dialect == Dialect::kCommand &&
            (refusal.kind == Refusal::kWords || refusal.kind == Refusal::kSlot)) {
            // For "vlxsim heal 9", TakeSlot refuses the 9 as a slot, and the user reads "heal
            // needs a slot from 0 to 7, or all".
            refusal.what = CommandShape(verb);
        } else if (dialect == Dialect::kCommand && refusal.kind == Refusal::kOp) {
            refusal.what += " (see vlxsim fail --help)";
        }
        // Throws the same object on, with the text changed above, because it was caught by
        // reference.
        throw;
    }
    return steering;
}

}  // namespace vlxsim::cli::steer
