/*
 * Checks the conversions between the catalogue's number codes and their text labels, one table of
 * inputs and expected results per direction. A last test joins the two directions by turning each
 * media code into its label and back.
 */
#include "core/catalogue/codes.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ombrisca::codes;

namespace {

TEST(CodesMediaType, TextToCode)
{
    // Case does not matter, and several words may share a code: "image" and "photo" both give
    // Photo. Anything not recognised, an empty text or no text at all gives Other.
    const struct
    {
        std::optional<QString> text;
        int code;
    } cases[] = {
        {"photo", MediaType::Photo},
        {"image", MediaType::Photo},
        {"IMAGE", MediaType::Photo},
        {"Photo", MediaType::Photo},
        {"video", MediaType::Video},
        {"Audio", MediaType::Audio},
        {"document", MediaType::Document},
        {"pdf", MediaType::Document},
        {"PDF", MediaType::Document},
        {"other", MediaType::Other},
        {"jpeg", MediaType::Other},
        {" photo", MediaType::Other}, // no trimming
        {"photos", MediaType::Other},
        {"", MediaType::Other},
        {std::nullopt, MediaType::Other},
    };
    // A missing text cannot be printed, so the failure message names it "(none)".
    for (const auto &c : cases)
        EXPECT_EQ(mediaTypeInt(c.text), c.code) << (c.text ? c.text->toStdString() : "(none)");
}

TEST(CodesLabels, CodeToLabel)
{
    using Label = QString (*)(int);
    // The function pointer lets one table drive all three converters. Codes outside the known
    // range fall back to a label: "other" for media and volumes, "ok" for a status such as 5 or
    // -1.
    const struct
    {
        const char *what;
        Label label;
        int code;
        const char *expected;
    } cases[] = {
        {"media", mediaTypeLabel, 0, "photo"},
        {"media", mediaTypeLabel, 1, "video"},
        {"media", mediaTypeLabel, 2, "audio"},
        {"media", mediaTypeLabel, 3, "document"},
        {"media", mediaTypeLabel, 4, "other"},
        {"media", mediaTypeLabel, 7, "other"},
        {"media", mediaTypeLabel, -1, "other"},
        {"status", statusLabel, 0, "ok"},
        {"status", statusLabel, 1, "local"},
        {"status", statusLabel, 2, "missing"},
        {"status", statusLabel, 5, "ok"},
        {"status", statusLabel, -1, "ok"},
        {"volume", volumeTypeLabel, 0, "archive"},
        {"volume", volumeTypeLabel, 1, "backup"},
        {"volume", volumeTypeLabel, 2, "mobile"},
        {"volume", volumeTypeLabel, 3, "other"},
        {"volume", volumeTypeLabel, 4, "other"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.label(c.code), QString::fromLatin1(c.expected)) << c.what << " " << c.code;
}

TEST(CodesMediaType, LabelsReadBackAsTheirCodes)
{
    // The phone sends back the labels the PC gave it.
    for (int code = MediaType::Photo; code <= MediaType::Other; ++code)
        EXPECT_EQ(mediaTypeInt(mediaTypeLabel(code)), code) << code;
}

} // namespace
