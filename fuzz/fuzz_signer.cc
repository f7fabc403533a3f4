// The signer on a fixed, valid 1024-bit key, over any message.
// Property: keyseal() always returns a result and releases the library; a success
// carries exactly one header, "DKIM-Signature: " first, every line ended by LF, no CR,
// continuation lines starting with TAB; a failure carries a one-line text or none.
// A NUL dropping the rest of its line is the designed behaviour, not a finding.
#include "dkim/dk_sign.h"
#include "util/halyx_log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static const char KEY[] = "-----BEGIN PRIVATE KEY-----\n"
                          "MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAML93+shwhc9XxpZ\n"
                          "jgqvQ5ZTo6lS235ICaW9AACCLu6VSXX1KP5kbM2SsirakIHe98Gt2euAaOcxapCB\n"
                          "RDZZrikC+KQctqky/LfsSJTnMvPgTpWtddHyVkMOR5iwEm5eDNtK+PTZ/RVusTqo\n"
                          "Sd5xQ9jqGtSkf2t+E9JqJwTG7rnhAgMBAAECgYEAjoN00+qha9DcIGsRyLdeI5HP\n"
                          "zSKU79AA1RS02qpLWO7deQwMwRlu+DTeaTnDYlgvJmxFGL2KbmcMpr8DtuGGyoR+\n"
                          "xk+EpyVTc/vmbI7ZQbtArisTZr26xVGdyJqMaUXOU8uqyUaOTJGBx6SnzQ7PGcBd\n"
                          "crp2SRNsM8zyEXkm/wECQQD2zKvV/p8XdxZSpU3HUsf/TUnd5X4XSEp2GqN4Lh6x\n"
                          "ahmjnZfSVN3cbC+Y8zRcEc4+sUCc3ELSWbuq803DOEiRAkEAykLGtCY8XjgZ44Im\n"
                          "UWpibEhYP7o4J25kcit10VyBpR+Y5r7u5yzOAvltYxzIvG0v6Hp/qYDRK8E7vcPY\n"
                          "Y+WEUQJBALZd2OABDTf+pH0fbxDJh8WMK/gOu5Sis3sABikpEz8P4rA3JFekpGhb\n"
                          "fPRtShR6h8dlnRQL4kijS/xvWtfVgDECQBzFBtKVJb0ZKcWMu7qU8U8Js1PNPzOM\n"
                          "pkj/GZEgIWjFZ9BalEzZuKv/oqmYbI0w0sG0uvf3VMlugPrrIpqDCSECQQDpailC\n"
                          "ZNXp7Cs7iqA44v9pn7JyJ6BpMGwDL6Q7OLL+M4Trb8ZgRWcByjL3dDmfFWsiydnG\n"
                          "FTn2v1WjMUeCU910\n"
                          "-----END PRIVATE KEY-----\n";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (halyx_log_init("none", 6, 16, 0, nullptr), true);
    (void)quiet;
    std::string msg(reinterpret_cast<const char *>(data), size);
    FILE *f = fmemopen(msg.data(), msg.size(), "r");
    if (f == nullptr) abort();
    dk_result *r = keyseal("example.com", "fuzz", KEY, f);
    fclose(f);
    if (r == nullptr) abort();
    std::string text = r->text != nullptr ? r->text : "";
    if (r->status == DKIM_STAT_OK && r->text != nullptr) {
        if (text.rfind("DKIM-Signature: ", 0) != 0 || text.back() != '\n') abort();
        if (text.find('\r') != std::string::npos) abort();
        for (size_t nl = text.find('\n'); nl + 1 < text.size(); nl = text.find('\n', nl + 1))
            if (text[nl + 1] != '\t') abort();
    } else if (text.find('\n') != std::string::npos) {
        abort();
    }
    dk_result_free(r);
    return 0;
}
