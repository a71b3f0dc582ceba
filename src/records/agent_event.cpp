/*
 * Turns a privacy summary into a generic JSON value, using the field list that the record itself
 * declares.
 */
#include "records/agent_event.h"

namespace zephrin::records {

Json privacy_summary_to_value(PrivacySummary const& summary) { return json::to_value(summary); }

} // namespace zephrin::records
