#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::smart_card {

// Binds `signature_list_tokens` and `signature_sign`; both run on the blocking pool.
void bind_smart_card_commands(shell::CommandSet&);

} // namespace zephrin::smart_card
