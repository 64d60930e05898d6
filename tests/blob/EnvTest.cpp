/*
 * Checks strict decimal parsing of 64-bit integers at three levels: the bare parser, the reader of
 * an environment variable with an optional fallback, and the day count that blob garbage
 * collection takes from its own variable. A text that does not parse ends as nullopt, or as the
 * fallback where one is given. The last two tests change the process environment, so they clean up
 * after themselves for the tests that follow.
 */
#include "models/Env.h"
#include "storage/BlobGcRunner.h"

#include <QtGlobal>

#include <QByteArray>

#include <gtest/gtest.h>

using namespace nookbox;

TEST(EnvInteger, Parsing)
{
    struct Case {
        const char *text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"42", 42},
        {"0", 0},
        {"-3", -3},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"3\n", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto &c : cases) {
        // The quotes keep blanks, line breaks and the empty text visible in a failure message.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(parseInteger(c.text), c.value);
    }
}

TEST(EnvInteger, FromTheEnvironment)
{
    const char *name = "NOOKBOX_TEST_ENV_INTEGER";
    qunsetenv(name);
    EXPECT_EQ(envInteger(name), std::nullopt);
    EXPECT_EQ(envInteger(name, 24), 24);
    qputenv(name, "-3");
    EXPECT_EQ(envInteger(name), -3);
    EXPECT_EQ(envInteger(name, 24), -3);
    qputenv(name, "abc");
    EXPECT_EQ(envInteger(name, 24), 24);
    qputenv(name, "");
    EXPECT_EQ(envInteger(name, 24), 24);
    qunsetenv(name);
}

TEST(EnvInteger, GcTtlDays)
{
    const QByteArray saved = qgetenv(kEnvGcTtlDays);
    // An empty value and an unset variable both give empty bytes above, so this flag decides
    // whether the end restores or unsets.
    const bool wasSet = qEnvironmentVariableIsSet(kEnvGcTtlDays);
    qunsetenv(kEnvGcTtlDays);
    EXPECT_EQ(BlobGcRunner::ttlDaysFromEnvironment(), 0);
    qputenv(kEnvGcTtlDays, "30");
    EXPECT_EQ(BlobGcRunner::ttlDaysFromEnvironment(), 30);
    qputenv(kEnvGcTtlDays, "x");
    EXPECT_EQ(BlobGcRunner::ttlDaysFromEnvironment(), 0);
    if (wasSet)
        qputenv(kEnvGcTtlDays, saved);
    else
        qunsetenv(kEnvGcTtlDays);
}
