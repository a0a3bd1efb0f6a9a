// `zembrel-ask --reply ID ANSWER`: how a role answers a blocking question. Files only: the answer
// is published as the question's reply file (where the waiting asker's poll finds it), the
// in-flight record of the question's two roles removed and a "reply" event journaled. No backend,
// nothing typed into any pane.
#pragma once

#include <string>
#include <vector>

#include "zembrel/messaging/services.hpp"

namespace zembrel::messaging::ask {

// The reply mode; argv[0] is the program name. Returns 0 after the reply was filed ("zembrel-ask:
// replied to <asker> (id <id>)" on standard output), 1 for a refusal on standard error. A usage
// error ends with ExitRequest{2}; a reply file that cannot be written throws OsError (nothing
// else is then changed).
int _run_reply_mode(const std::vector<std::string>& argv, const Services& services);

}  // namespace zembrel::messaging::ask
