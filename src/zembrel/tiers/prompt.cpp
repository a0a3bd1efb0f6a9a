/*
 * Builds the tier text that goes into role prompts and substitutes it for the placeholder lines of
 * a prompt. render_prompt first looks for a token anywhere in the text, and only then builds the
 * two expansions, so a prompt without tokens needs no manifest. dispatch_tier_block is a fixed
 * paragraph followed by the output of tier_table, which prices each usable preset against the
 * manifest and relates the costs to the "standard" row. The expansions are then split into lines
 * again, so that each can take the indentation of the placeholder it replaces. Nothing is kept
 * between calls here.
 */
#include "zembrel/tiers/prompt.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "zembrel/support/strings.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers {

// The extern declaration in the included header gives this constant external linkage; without it,
// a constexpr at namespace scope would be local to this file. Keep the text free of line feeds,
// because render_prompt splits expansions at them and would turn one paragraph into several
// indented lines. The text points to costs "below", so it relies on dispatch_tier_block putting
// the table after it. The why words quoted here have to agree with those normalize_why accepts, or
// a role that follows the text gets its raise refused.
constexpr std::string_view DISPATCH_TIER_BLOCK =
    "Every `.done` marker you write hands work to another role - whether you name it with `route:` or let it "
    "take the default next role. "
    "Always write a `tier:` for whichever role receives it. "
    "You have just done the work, so you know how much reasoning is left for the next role. "
    "A design detailed enough to follow without judgment needs less than a vague one. "
    "Name the lowest rung you expect to do the job, judged against the role's configured level: leave it there, "
    "or lower it one notch when the work is plainly smaller (contained to files you have identified, or UI over "
    "data that already exists). "
    "Raising it takes a `why:` line naming one of four reasons, and nothing else is accepted: `why: bounced` "
    "(this item has already come back - checked against the journal), `why: unbounded` (you could not establish "
    "the surface - refused if the artifact you are handing over exists), `why: irreversible` (the consequences "
    "are hard to undo) or `why: contested` (prior attempts got this wrong). "
    "A raise with no `why:`, a value outside those four, or a claim the journal contradicts is refused and the "
    "role keeps its configured level; lowering or leaving it alone needs no `why:`. "
    "Size is not a reason and has no value: a large change with a precise design is a lot of work but little "
    "reasoning, and buys nothing from a stronger model - so \"it might help\" and \"this is important work\" are "
    "not reasons either. "
    "Leaving it at the configured level is a valid, common answer and you still write it down (`tier: standard` "
    "for a role that already runs at `standard`) - the point is that the decision is recorded, not that it "
    "changes something. "
    "If you do not know a role's configured level, assume its default: `light` for researcher, `deep` for "
    "conductor, `max` for analyst, `standard` for every other role. "
    "The ladder is finer than four steps: each rung is a `model` plus an `effort`, `~/.ai/models.toml` lists "
    "the models, the effort levels each one has and what each level is for, and naming the exact rung is the "
    "normal way to answer, not a fallback (Claude roles only): write `model:` (an id from that file) and/or "
    "`effort:` (a level that model lists) beside the `tier:`, and they win over it; naming only one keeps the "
    "other at the role's configured setting. "
    "Sonnet at `high` or `xhigh` effort sits between `standard` and `deep`: when a reason above applies but Opus "
    "is more than the work needs, it is the smaller raise. "
    "`tier:` takes `light`, `standard`, `deep` or `max` - named rungs kept as shorthand, and the only vocabulary "
    "for non-Claude roles. "
    "What the four cost is below. "
    "All of it is silently ignored unless the session was opened with `--saver`. "
    "Never put a `tier:`, `model:`, `effort:` or `why:` line in a `.blocked` marker: its parser does not read "
    "one, and the line would be taken as part of the note's path.";

namespace {

constexpr std::string_view TIER_TABLE_HEADER =
    "What each tier runs as on Claude, and what a hop at it costs (a seed estimate; other agents keep the tier "
    "names only):";

// `text` padded with blanks to `width` characters (code points); longer text stays whole.
std::string left_aligned(const std::string& text, std::size_t width) {
    // Counting code points rather than bytes keeps the columns aligned when a name holds
    // multi-byte characters. The comparison below comes before the subtraction because both values
    // are unsigned: a text longer than the width would otherwise wrap to a huge padding count.
    const std::size_t length = pyfmt::length(text);
    return length >= width ? text : text + std::string(width - length, ' ');
}

// A price in general number form, as "%g" writes it (15, 0.8, 1.25).
std::string general_number(double value) {
    char buffer[64];
    // The format keeps six significant digits and drops trailing zeros, so 1234567 would come out
    // as 1.23457e+06. The longest result is far shorter than the buffer.
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// The pieces are views into the argument; copying them into strings lets the result outlive the
// text it was split from.
std::vector<std::string> split_lines(std::string_view text) {
    const std::vector<std::string_view> pieces = strings::split(text, '\n');
    return {pieces.begin(), pieces.end()};
}

}  // namespace

std::string tier_table(const tiers::models::Manifest* manifest) {
    // Holds the loaded manifest for the whole function when none was given, so the pointer passed
    // to the helpers below stays valid.
    const tiers::models::ManifestRef m(manifest);
    std::vector<std::pair<std::string_view, tiers::models::Rung>> rows;
    for (const std::string_view name : tiers::models::PRESET_NAMES) {
        const std::optional<tiers::models::Rung> rung = tiers::models::preset_rung(name, m.get());
        // A preset that resolves to no rung, or to a model the manifest does not list, gets no
        // row. The price lookup with at() further down depends on this filter, as it would throw
        // for an unlisted model.
        if (rung && m->models.count(rung->model)) rows.emplace_back(name, *rung);
    }
    // Returning early avoids a header above an empty fence. dispatch_tier_block then ends in its
    // two line feeds.
    if (rows.empty()) return "";

    // Found in a pass of its own, because a row printed before the "standard" one needs it too. It
    // stays empty when that preset was filtered out, and then no row shows a multiple.
    std::optional<double> base_cost;
    for (const auto& [name, rung] : rows) {
        if (name == "standard") {
            base_cost = tiers::models::expected_cost(rung, m.get());
            break;
        }
    }

    std::string table = std::string(TIER_TABLE_HEADER) + "\n\n```";
    for (const auto& [name, rung] : rows) {
        std::string model = rung.model;
        // The seven characters of the prefix are dropped to keep the label short: "claude-abc"
        // with effort "high" becomes "abc/high", eight characters padded to seventeen. A rung with
        // no effort, or an empty one, shows the model alone.
        if (model.rfind("claude-", 0) == 0) model.erase(0, 7);
        const std::string label = rung.effort && !rung.effort->empty() ? model + "/" + *rung.effort : model;
        const double cost = tiers::models::expected_cost(rung, m.get());
        std::string line = left_aligned(std::string(name), 9) + " " + left_aligned(label, 17) + " $" +
                           general_number(m->models.at(rung.model).price_in) + "/M in   ~$" +
                           pyfmt::fixed(cost, 2) + "/hop";
        // The zero test guards the division, and the "standard" row is left without a multiple of
        // itself. With a standard cost of 0.20, a row costing 0.50 ends in "2.5x standard". The
        // ratio is taken from the unrounded costs, not from the two decimals printed.
        if (base_cost && *base_cost != 0.0 && name != "standard") {
            line += " - " + pyfmt::fixed(cost / *base_cost, 1) + "x standard";
        }
        table += "\n" + line;
    }
    return table + "\n```";
}

std::string dispatch_tier_block(const tiers::models::Manifest* manifest) {
    return std::string(DISPATCH_TIER_BLOCK) + "\n\n" + tier_table(manifest);
}

std::string render_prompt(std::string_view text, const tiers::models::Manifest* manifest) {
    // This is a cheap search for the token anywhere, even in mid-sentence; whether a line really
    // is a placeholder is decided in the loop below. Returning here also means that a manifest
    // that fails to load cannot affect a prompt without tokens.
    if (text.find(DISPATCH_TIER_BLOCK_TOKEN) == std::string_view::npos &&
        text.find(TIER_TABLE_TOKEN) == std::string_view::npos) {
        return std::string(text);
    }
    const std::string block = dispatch_tier_block(manifest);
    const std::string table = tier_table(manifest);

    std::string out;
    // A flag is needed because an empty result does not prove that nothing was emitted: a text
    // that starts with an empty line leaves the result empty after its first line, and the line
    // break after it would be lost.
    bool first = true;
    const auto emit = [&](const std::string& line) {
        if (!first) out += '\n';
        out += line;
        first = false;
    };
    for (const std::string& line : split_lines(text)) {
        const std::string rest = pyfmt::lstrip(line);
        // Stripping only shortens the front, so the difference in length is exactly the
        // indentation, copied as written, tabs included. For "  - {{TIER_TABLE}}" the indent is
        // two blanks, the bullet two characters, and continuation lines start with four blanks.
        const std::string indent = line.substr(0, line.size() - rest.size());
        const std::string bullet = rest.rfind("- ", 0) == 0 ? "- " : "";
        const std::string_view token = std::string_view(rest).substr(bullet.size());
        // The rest of the line must equal the token exactly. A token with other words around it,
        // or with a trailing blank, leaves the line as it was.
        const std::string* replacement = token == DISPATCH_TIER_BLOCK_TOKEN ? &block
                                         : token == TIER_TABLE_TOKEN        ? &table
                                                                            : nullptr;
        if (!replacement) {
            emit(line);
            continue;
        }
        const std::vector<std::string> lines = split_lines(*replacement);
        const std::string continuation = indent + std::string(bullet.size(), ' ');
        emit(indent + bullet + lines.front());
        // Empty lines go out without the indentation, so the gap between the table's header and
        // its fence carries no trailing blanks. Expanded lines are not searched for tokens again.
        for (std::size_t i = 1; i < lines.size(); ++i) emit(lines[i].empty() ? "" : continuation + lines[i]);
    }
    return out;
}

}  // namespace zembrel::tiers
