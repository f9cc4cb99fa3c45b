/*
 * Exercises a gate that reads a JSON request piece by piece and admits or refuses it by its
 * top-level device_id and token. A table pairs request texts with the expected verdict, whether it
 * must come before a 2 MiB filler has been read, and whether a refusal carries a reply. The texts
 * are fed in several piece sizes, with a fresh gate for each run because a gate keeps its state
 * from one feed to the next.
 */
#include "core/phonelink/routes/upload_gate.h"

#include <gtest/gtest.h>

using namespace ombrisca::phonelink;
using Verdict = TlsRequestServer::RequestGate::Verdict;

namespace {

UploadGate gate()
{
    return UploadGate([](const std::optional<QString> &deviceId, const std::optional<QString> &token) {
        return deviceId == QStringLiteral("phone-1") && token == QStringLiteral("s3cr/et");
    });
}

// Feeds `text` in pieces of `piece` bytes; the verdict, and how many bytes
// had been fed when it came.
std::pair<Verdict, qsizetype> judge(UploadGate &g, const QByteArray &text, qsizetype piece)
{
    for (qsizetype at = 0; at < text.size(); at += piece) {
        const qsizetype n = std::min(piece, text.size() - at);
        const Verdict v = g.feed(text.constData() + at, n);
        if (v != Verdict::Undecided)
            return {v, at + n};
    }
    // The text ran out undecided. Reporting its full size makes a long text that should have been
    // judged early fail the byte limit in the test.
    return {g.finish(), text.size()};
}

TEST(UploadGate, JudgesTheTopLevelCredentialsAsSoonAsBothAreKnown)
{
    const QByteArray bulk(2 * 1024 * 1024, 'A');
    struct Case
    {
        const char *what;
        QByteArray text;
        Verdict verdict;
        bool beforeTheBulk; // decided before the long Base64 was read
        bool reply;         // refused with the unauthorized answer
    };
    const Case cases[] = {
        {"credentials first", R"({"command":"send_file","device_id":"phone-1","token":"s3cr\/et","bytes":")" + bulk + "\"}",
         Verdict::Admit, true, false},
        {"credentials after the file",
         R"({"command":"send_file","file":{"name":"a.jpg","token":"x"},"bytes":")" + bulk
             + R"(","device_id":"phone-1","token":"s3cr\u002fet"})",
         Verdict::Admit, false, false},
        {"wrong token first", R"({"token":"nope","device_id":"phone-1","bytes":")" + bulk + "\"}", Verdict::Refuse, true,
         true},
        {"wrong device", R"({"device_id":"phone-2","token":"s3cr/et","bytes":")" + bulk + "\"}", Verdict::Refuse, true,
         true},
        {"a token that is no text", R"({"token":12,"device_id":"phone-1","bytes":")" + bulk + "\"}", Verdict::Refuse,
         true, true},
        {"only nested credentials", R"({"file":{"device_id":"phone-1","token":"s3cr/et"},"bytes":")" + bulk + "\"}",
         Verdict::Refuse, false, true},
        {"no token at all", R"({"command":"ping","device_id":"phone-1"})", Verdict::Refuse, false, true},
        {"cut off before the credentials", R"({"command":"send_file","bytes":")" + bulk, Verdict::Refuse, false, true},
        {"not an object", "[" + bulk + "]", Verdict::Refuse, true, false},
        {"credentials, then a stray byte", R"({"device_id":"phone-1","token":"s3cr/et")" + QByteArray("\xFC,\"bytes\":\"")
                                                 + bulk + "\"}",
         Verdict::Admit, true, false},
        {"an escaped quote in a skipped string",
         R"({"bytes":"a\"b\\","x":[1,{"y":"}"}],"n":-1.5e3,"t":true,"device_id":"phone-1","token":"s3cr/et"})",
         Verdict::Admit, true, false},
    };
    for (const Case &c : cases) {
        for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(64 * 1024)}) {
            if (piece == 1 && c.text.size() > 100'000)
                continue; // byte by byte through megabytes says nothing more
            UploadGate g = gate();
            const auto [verdict, fed] = judge(g, c.text, piece);
            EXPECT_EQ(verdict, c.verdict) << c.what << " / " << piece;
            // With pieces of 7 bytes the limit is 1031; with 64 KiB pieces it is 66560, so the
            // first piece must decide. Short texts skip this check, whatever their flag says.
            if (c.beforeTheBulk && c.text.size() > bulk.size())
                EXPECT_LT(fed, 1024 + piece) << c.what << " / " << piece;
            if (verdict == Verdict::Refuse)
                EXPECT_EQ(!g.refusal().isEmpty(), c.reply) << c.what;
        }
    }
    EXPECT_EQ(gate().refusal(), QByteArray());
    UploadGate g = gate();
    // Run for its effect on the gate: with no device_id, the request ends in a refusal that has a
    // reply.
    judge(g, R"({"token":"x"})", 4);
    EXPECT_EQ(g.refusal(), QByteArray(R"({"status":"error","error":"unauthorized"})"));
}

} // namespace
