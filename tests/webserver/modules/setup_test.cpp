// Configurations each module refuses at set-up (the server then does not
// start), and ones it accepts.

#include <gtest/gtest.h>

#include "tests/webserver/config_fixture.h"
#include "webserver/buffer.h"
#include "webserver/modules/modules.h"

namespace {

// Runs each module's set-up steps by hand, without starting a server, on a small configuration
// text. Each row names a module's register function, the text, the expected result of set_defaults
// and a piece of the message it should print. The loop follows the order the steps depend on: read
// the text, register, init, set_defaults, cleanup. Nothing is carried from one row to the next, so
// rows can be added or moved freely.
struct SetupRow {
    plugin_register_fn reg;
    std::string config;
    handler_result expect;
    std::string message; // in standard error or the error log; empty: not checked
    const char *why;
};

TEST(ModuleSetup, RefusedAndAcceptedConfigurations) {
    const SetupRow rows[] = {
        {mod_alias_plugin_init, "alias.url = ( \"/a\" => \"/x\", \"/ab\" => \"/y\" )\n", HANDLER_ERROR,
         "`/ab' will never match as `/a' matched first", "a later prefix shadowed by an earlier one"},
        {mod_alias_plugin_init, "alias.url = ( \"/ab\" => \"/y\", \"/a\" => \"/x\" )\n", HANDLER_GO_ON, "",
         "the longer prefix first is fine"},
        {mod_accesslog_plugin_init, "accesslog.format = \"%h %z\"\n", HANDLER_ERROR,
         "% has to be followed by a valid format-specifier", "unknown specifier"},
        {mod_accesslog_plugin_init, "accesslog.format = \"%h %\"\n", HANDLER_ERROR,
         "% has to be followed by a format-specifier", "percent sign at the end"},
        {mod_accesslog_plugin_init, "accesslog.format = \"%{Referer\"\n", HANDLER_ERROR,
         "%{ has to be terminated by a }", "open brace"},
        {mod_accesslog_plugin_init, "accesslog.format = \"%{}i\"\n", HANDLER_ERROR,
         "%{...} has to be contain a string", "empty name"},
        {mod_accesslog_plugin_init, "accesslog.format = \"%>z\"\n", HANDLER_ERROR,
         "%< and %> have to be followed by a valid format-specifier", "direction mark before an unknown letter"},
        {mod_accesslog_plugin_init, "accesslog.format = \"%>s %{User-Agent}i %a%%\"\n", HANDLER_GO_ON, "",
         "known specifiers"},
        {mod_auth_plugin_init, "auth.backend = \"ldap\"\n", HANDLER_ERROR, "no ldap support available", "ldap"},
        {mod_auth_plugin_init, "auth.backend = \"radius\"\n", HANDLER_ERROR, "auth.backend not supported:",
         "unknown backend"},
        {mod_auth_plugin_init,
         "auth.require = ( \"/\" => ( \"method\" => \"ntlm\", \"realm\" => \"r\", \"require\" => \"valid-user\" ) )\n",
         HANDLER_ERROR, "method has to be either", "unknown method"},
        {mod_auth_plugin_init, "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => \"r\" ) )\n",
         HANDLER_ERROR, "the require field is missing in:", "missing require"},
        {mod_auth_plugin_init,
         "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => \"r\", \"require\" => \"valid-user\", "
         "\"colour\" => \"red\" ) )\n",
         HANDLER_ERROR, "the field is unknown in:", "unknown field"},
        {mod_auth_plugin_init,
         "auth.backend = \"htpasswd\"\n"
         "auth.require = ( \"/\" => ( \"method\" => \"digest\", \"realm\" => \"r\", \"require\" => \"user=a|user=b\" ) )\n",
         HANDLER_GO_ON, "", "a well-formed rule"},
        {mod_staticfile_plugin_init, "static-file.etags = \"maybe\"\n", HANDLER_ERROR, "", "not a boolean"},
    };
    for (const SetupRow &row : rows) {
        ConfigServer cs;
        // The text must parse on its own, so that a later refusal comes from the module and not
        // from the configuration reader. "maybe", for instance, is a valid string here and is
        // turned down only as a value of static-file.etags.
        ASSERT_EQ(cs.read_text(row.config), 0) << row.config;
        // Zeroed first, so a hook that the register function does not fill in stays null.
        plugin p{};
        ASSERT_EQ(row.reg(&p), 0);
        void *data = p.init();
        // No plugin loader runs here, so the id is given by hand before set_defaults is called.
        static_cast<plugin_data *>(data)->id = 1;
        // The capture covers set_defaults alone; output of registration or init is not searched
        // for the message.
        testing::internal::CaptureStderr();
        handler_result r = p.set_defaults(cs.srv, data);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, row.expect) << row.why;
        // Accepted rows have no message to look for, and the row with the bad boolean is judged by
        // its result only.
        if (!row.message.empty()) {
            EXPECT_NE(said.find(row.message), std::string::npos) << row.why << ": " << said;
        }
        // Runs after a refusal as well, so cleanup must cope with data that set_defaults left half
        // configured. The name belongs to the plugin record and is released separately, after the
        // last hook has run.
        p.cleanup(cs.srv, data);
        buffer_free(p.name);
    }
}

} // namespace
