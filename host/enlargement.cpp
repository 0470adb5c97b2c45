/*
 * Builds the warning shown before enlarging when the network's own factor does not give the
 * requested output size. fit_note rounds the input size times the factor and compares it with the
 * output, returning an empty string on a match. Otherwise it composes one note from size_text and
 * edges, naming the empty margin and the cut-off part separately.
 */
#include "enlargement.h"

#include <cmath>
#include <cstdio>

namespace
{

std::string size_text(uint64_t width, uint64_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// "6 columns on the right and 5 rows at the bottom", leaving out a zero.
std::string edges(uint64_t columns, uint64_t rows)
{
    // When both counts are zero the text stays empty, which fit_note uses to skip that clause.
    std::string text;
    if (columns > 0)
        text = std::to_string(columns) + (columns == 1 ? " column" : " columns") + " on the right";
    if (columns > 0 && rows > 0)
        text += " and ";
    if (rows > 0)
        text += std::to_string(rows) + (rows == 1 ? " row" : " rows") + " at the bottom";
    return text;
}

} // namespace

std::string fit_note(const std::string& model, const std::string& network, float factor, uint32_t width,
                     uint32_t height, uint32_t out_w, uint32_t out_h, bool has_alpha)
{
    // llround takes 101 x 1.5 = 151.5 to 152, since halves round away from zero.
    const uint64_t made_w = static_cast<uint64_t>(std::llround(static_cast<double>(width) * factor));
    const uint64_t made_h = static_cast<uint64_t>(std::llround(static_cast<double>(height) * factor));
    if (made_w == out_w && made_h == out_h)
        return std::string();

    char factor_text[32];
    // %g prints 2 rather than 2.000000, and 1.5 as it is.
    std::snprintf(factor_text, sizeof(factor_text), "%g", static_cast<double>(factor));
    // When routing picked another network, both are named and the sentence carries on with
    // "which".
    std::string note = model == network ? model : model + " runs " + network + " at this size, which";
    note += " enlarges by " + std::string(factor_text) + ": " + size_text(width, height) + " becomes " +
            size_text(made_w, made_h) + ", placed in the top-left corner of the " + size_text(out_w, out_h) + " output";
    // Each difference counts only in its own direction: made 200x150 against 204x148 gives a
    // margin of 4 columns and a cut of 2 rows.
    const std::string margin = edges(out_w > made_w ? out_w - made_w : 0, out_h > made_h ? out_h - made_h : 0);
    const std::string cut = edges(made_w > out_w ? made_w - out_w : 0, made_h > out_h ? made_h - out_h : 0);
    if (!margin.empty())
        note += ", with an empty margin of " + margin;
    if (!cut.empty())
        note += ", cut off by " + cut;
    note += ".";
    if (has_alpha)
        note += " The alpha channel covers the whole " + size_text(out_w, out_h) +
                " output, so it no longer lines up with the colours.";
    note += " --scale " + std::string(factor_text) + " gives the whole picture.";
    return note;
}
