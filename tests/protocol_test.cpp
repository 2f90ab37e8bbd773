// What the host's tools know of the protocols: the names a developer gives
// their own classes in a file, read strictly, and how every class text then
// shows them beside ours.
#include <protocol/class_file.h>
#include <protocol/protocol.h>

#include <ipc/ipc.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace hosted;

namespace
{

// Comments, blank lines, tabs, a Windows line end and both ways of writing a
// number are taken; each name keeps the line that gave it.
TEST(ClassFile, NamesEachClassOfItsLines)
{
    // One map takes the names of all files parsed into it, keyed by class number. Each entry holds
    // the name and the file and line that gave it.
    protocol_class_names_type names;
    std::string problem;
    // The text has six lines, the last without a line end. The fourth writes its number in
    // decimal: 13107201 is 0xC80001, so the checks below find it under the hexadecimal key. The
    // last writes its digits in lower case and is found under 0xC80002.
    ASSERT_TRUE(class_file_parse("# the bank's protocol\n"
                                 "\n"
                                 "0xC80000 BANK_TRANSFER   # from one account to another\n"
                                 "\t13107201\tBANK_transfer_done_2\r\n"
                                 "   # the last\n"
                                 "0xc80002 _reply",
                                 "bank.classes", &names, &problem))
        << problem;
    // The size is asserted before the lookups because operator[] adds an empty entry for a key
    // that is absent, which would hide a missing class from a later count.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0xC80000].name, "BANK_TRANSFER");
    EXPECT_EQ(names[0xC80000].line, 3u);
    EXPECT_EQ(names[0xC80001].name, "BANK_transfer_done_2");
    EXPECT_EQ(names[0xC80002].name, "_reply");
    EXPECT_EQ(names[0xC80002].file, "bank.classes");
    EXPECT_EQ(names[0xC80002].line, 6u);
    // An empty text is a valid file that names nothing. The count after it stays 3, so a second
    // parse into the same map adds to it and does not start it afresh.
    EXPECT_TRUE(class_file_parse("", "empty.classes", &names, &problem));
    EXPECT_EQ(names.size(), 3u);
}

// One row of the mistake table: a text that must be refused and the exact message it must give.
struct mistake_type {
    const char *what;
    const char *text;
    const char *problem; // the whole of it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// mistake_type. It makes a failing row show its label; the test names themselves carry only the
// row's index, as the instantiation passes no name generator.
void PrintTo(const mistake_type &row, std::ostream *output)
{
    *output << row.what;
}

class ClassFileMistake : public testing::TestWithParam<mistake_type>
{
};

// Each mistake is named by file and line, the first one only, and nothing
// of the file is taken, not even its good lines before it; the names from
// an earlier file stay as they were.
TEST_P(ClassFileMistake, IsNamedByFileAndLineAndTakesNothing)
{
    const mistake_type &row = GetParam();
    protocol_class_names_type names;
    std::string problem;
    ASSERT_TRUE(class_file_parse("0xD00000 EARLIER\n", "earlier.classes", &names, &problem));
    protocol_class_names_type before = names;
    EXPECT_FALSE(class_file_parse(row.text, "bank.classes", &names, &problem));
    EXPECT_EQ(problem, row.problem);
    // An assertion, so that begin() below is never dereferenced on an empty map. With the size
    // still 1, the entry it reaches is the only one.
    ASSERT_EQ(names.size(), before.size());
    EXPECT_EQ(names.begin()->second.name, "EARLIER");
}

INSTANTIATE_TEST_SUITE_P(
    ClassFile, ClassFileMistake,
    testing::Values(
        mistake_type{"NumberAlone", "0xC80001 GOOD\n0xC80000\n",
                     "bank.classes: line 2: a line names one class, its number and its name "
                     "(\"0xC80000 BANK_TRANSFER\"), not \"0xC80000\""},
        mistake_type{"WordsAfterTheName", "0xC80000 BANK TRANSFER # two words",
                     "bank.classes: line 1: a line names one class, its number and its name "
                     "(\"0xC80000 BANK_TRANSFER\"), not \"0xC80000 BANK TRANSFER # two words\""},
        mistake_type{"NameFirst", "BANK_TRANSFER 0xC80000",
                     "bank.classes: line 1: \"BANK_TRANSFER\" is no class number (decimal or "
                     "0x-prefixed hexadecimal, 32 bits)"},
        mistake_type{"NumberPastThirtyTwoBits", "\n0x100000000 BANK",
                     "bank.classes: line 2: \"0x100000000\" is no class number (decimal or "
                     "0x-prefixed hexadecimal, 32 bits)"},
        mistake_type{"BarePrefix", "0x BANK",
                     "bank.classes: line 1: \"0x\" is no class number (decimal or 0x-prefixed "
                     "hexadecimal, 32 bits)"},
        mistake_type{"NegativeNumber", "-1 BANK",
                     "bank.classes: line 1: \"-1\" is no class number (decimal or 0x-prefixed "
                     "hexadecimal, 32 bits)"},
        mistake_type{"HexadecimalWithoutPrefix", "C80000 BANK",
                     "bank.classes: line 1: \"C80000\" is no class number (decimal or "
                     "0x-prefixed hexadecimal, 32 bits)"},
        mistake_type{"NameWithADash", "0xC80000 BANK-TRANSFER",
                     "bank.classes: line 1: \"BANK-TRANSFER\" is no name (letters, digits and _, "
                     "not starting with a digit)"},
        mistake_type{"NameStartingWithADigit", "0xC80000 2PHASE",
                     "bank.classes: line 1: \"2PHASE\" is no name (letters, digits and _, not "
                     "starting with a digit)"},
        mistake_type{"ClassTwice", "0xC80000 BANK_TRANSFER\n# again\n13107200 BANK_OTHER\n",
                     "bank.classes: line 3: 0xC80000 is named BANK_TRANSFER already, at "
                     "bank.classes line 1"},
        mistake_type{"ClassOfAnEarlierFile", "0xD00000 LATER",
                     "bank.classes: line 1: 0xD00000 is named EARLIER already, at "
                     "earlier.classes line 1"},
        mistake_type{"NameTwice", "0xC80000 BANK_TRANSFER\n0xC80001 BANK_TRANSFER\n",
                     "bank.classes: line 2: BANK_TRANSFER names 0xC80000 already, at "
                     "bank.classes line 1"},
        mistake_type{"FileSystemClass", "0xA000A MY_MOUNT",
                     "bank.classes: line 1: 0xA000A is FILE_SYSTEM_MOUNT, a class of ours, which "
                     "keeps its name"},
        mistake_type{"LogClass", "0xC0000 MY_PRINT",
                     "bank.classes: line 1: 0xC0000 is LOG_PRINT, a class of ours, which keeps "
                     "its name"},
        mistake_type{"GeneralClass", "4 MY_REQUEST",
                     "bank.classes: line 1: 0x4 is CONNECTION_REQUEST, a class of ours, which "
                     "keeps its name"},
        mistake_type{"NameOfOurs", "0xC80000 LOG_PRINT",
                     "bank.classes: line 1: LOG_PRINT is the name of our class 0xC0000"}));

// A file that cannot be read is named with the reason; one that can is read
// as its text is.
TEST(ClassFile, ReadsTheFileOrSaysWhyNot)
{
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("protocol_test." + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    std::string path = (directory / "bank.classes").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(path) << "0xC80000 BANK_TRANSFER\n0xC80000 AGAIN\n";
    protocol_class_names_type names;
    std::string problem;
    EXPECT_FALSE(class_file_read(path, &names, &problem));
    // The path is used just as it was passed, both for the line at fault and for the earlier line
    // it conflicts with.
    EXPECT_EQ(problem,
              path + ": line 2: 0xC80000 is named BANK_TRANSFER already, at " + path + " line 1");
    EXPECT_FALSE(class_file_read(path + ".missing", &names, &problem));
    EXPECT_EQ(problem, path + ".missing: cannot be read: No such file or directory");
    // A directory exists and yet has no text to read, so this must be reported as a failure and
    // not taken for an empty file, which would be valid.
    EXPECT_FALSE(class_file_read(directory.string(), &names, &problem));
    EXPECT_EQ(problem, directory.string() + ": cannot be read: Is a directory");
    // Three failed reads have left nothing behind, not even the good first line of the first file.
    // This has to come before the lookup by operator[] below, which could itself add an entry.
    EXPECT_TRUE(names.empty());
    // Opening the stream again truncates the file, so the conflicting second line is gone.
    std::ofstream(path) << "0xC80000 BANK_TRANSFER\n";
    EXPECT_TRUE(class_file_read(path, &names, &problem)) << problem;
    EXPECT_EQ(names[0xC80000].name, "BANK_TRANSFER");
    // The checks above are expectations, not assertions, so a failed one still reaches this
    // removal.
    std::filesystem::remove_all(directory);
}

// Once in use, a developer's name shows wherever ours would, in the
// session's unprefixed form too, and under whichever protocol carries it;
// ours and the classes left unnamed read as before.
TEST(ProtocolClassText, ShowsTheDeveloperNamesBesideOurs)
{
    // 200 is 0xC8, the upper sixteen bits of the class 0xC80000.
    const u32 bank = 200;
    // The starting point: with no names in use, the class shows as its bare number.
    EXPECT_EQ(protocol_class_text(bank, 0xC80000), "class 0xC80000");
    protocol_class_names_type names;
    std::string problem;
    ASSERT_TRUE(class_file_parse("0xC80000 BANK_TRANSFER", "bank.classes", &names, &problem));
    // Parsing only fills the local map. This call puts the names in use for every later
    // protocol_class_text, which is not handed the map.
    protocol_class_names_use(names);
    EXPECT_EQ(protocol_class_text(bank, 0xC80000), "BANK_TRANSFER 0xC80000");
    EXPECT_EQ(protocol_class_text(IPC_PROTOCOL_NONE, 0xC80000, false), "BANK_TRANSFER 0xC80000");
    EXPECT_EQ(protocol_class_text(bank, 0xC80001), "class 0xC80001");
    // Our own classes keep their two forms while a developer's names are in use: this one with its
    // number, the general one below without.
    EXPECT_EQ(protocol_class_text(IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT),
              "FILE_SYSTEM_MOUNT 0xA000A");
    EXPECT_EQ(protocol_class_text(IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST),
              "CONNECTION_REQUEST");
    // The decoder that traces use has its own entry to the class text and must show the same name.
    EXPECT_EQ(protocol_trace_decoder.class_text(bank, 0xC80000), "BANK_TRANSFER 0xC80000");
    // The names in use outlast this test, so they are cleared for whatever runs later in the same
    // process; the last check shows that the bare number is back.
    protocol_class_names_use({});
    EXPECT_EQ(protocol_class_text(bank, 0xC80000), "class 0xC80000");
}

} // namespace
