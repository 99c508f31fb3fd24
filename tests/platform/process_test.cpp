// The service manager's unit as the service writes it, and the programs' file mode mask.
#include "process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

TEST(ServiceUnitTest, PathsWithBlanksAndSpecialCharactersSurviveTheUnitSyntax) {
    ServiceUnit unit;
    unit.name = "sv144_mdmDialer";
    unit.description = "Служба 100%";
    // Blanks, quotes, a backslash-needing quote and "$" in one path, to check each is escaped for
    // the unit syntax.
    unit.execStart = "/opt/my sites/bin \"new\"/linkSvc$1";
    unit.workingDir = "/opt/my sites/bin 50%";
    unit.user = "sitenet";
    unit.environment = {"SITENET_PROGRAM_DIR=/opt/my sites/bin"};
    const std::string text = serviceUnitText(unit);
    struct Case {
        const char* line;
    };
    // "%" is doubled, "$" is doubled, quotes get a backslash, and ExecStart and Environment values
    // are wrapped in quotes while WorkingDirectory is not; UMask=0027 is written though the unit
    // sets no mask.
    const Case cases[] = {
        {"\nDescription=Служба 100%%\n"},
        {"\nExecStart=\"/opt/my sites/bin \\\"new\\\"/linkSvc$$1\"\n"},
        {"\nWorkingDirectory=/opt/my sites/bin 50%%\n"},
        {"\nUser=sitenet\n"},
        {"\nEnvironment=\"SITENET_PROGRAM_DIR=/opt/my sites/bin\"\n"},
        {"\nUMask=0027\n"},
    };
    // Each expected line is searched with its surrounding newlines, so it must stand as a whole
    // line.
    for (const Case& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
}

TEST(ProgramUmaskTest, TakesGroupWriteAndEveryRightOfOthers) {
    // umask(0) returns the old mask; the later umask(old) restores it and returns the mask
    // setProgramUmask set, which must be 027.
    const mode_t old = ::umask(0);
    setProgramUmask();
    EXPECT_EQ(::umask(old), 027u);
}
