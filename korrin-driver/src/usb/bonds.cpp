// The keyboard's Bluetooth bonds: the three host slots' state, forgetting one, pairing one.

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace host = korrin::host;

// Asks for the slots in one command and copies them in wire order, so the array index is the slot
// index. If the exchange fails, no partial array is returned.
dd::AsyncOp<std::array<BleBondSlot, 3>> KorrinSession::ble_bond_status() {
  auto h = host_;
  SCRIVANTA_CO_TRY(auto answer, co_await run_op<kw::BleBondStatusResponse>(
                                    "ble bond status", kOpLimit, h.clock(),
                                    primary<kw::BleBondStatusResponse>(h, kw::PrimaryEndpoint::BleBondStatus,
                                                                       kw::BleBondStatusRequest{})));
  std::array<BleBondSlot, 3> slots{};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const kw::BleSlotBondStatus& wire = answer.slots[i];
    // The peer address starts out empty and is filled in by the next line for a bonded slot alone.
    // Callers can therefore take a present address as the sign of a bond, and the address field of
    // an unbonded slot is not shown.
    slots[i] = BleBondSlot{wire.bonded, wire.connected, wire.likely_forgotten, std::nullopt};
    if (wire.bonded) slots[i].peer_addr = address_text(wire.peer_addr);
  }
  co_return slots;
}

// There are two ways to fail: an error means that the exchange itself did not work, while false is
// the keyboard's own answer that it did not clear the bond.
dd::AsyncOp<bool> KorrinSession::ble_clear_bond(std::uint8_t slot_index) {
  auto h = host_;
  SCRIVANTA_CO_TRY(auto answer, co_await run_op<kw::BleClearBondResponse>(
                                    "ble clear bond", kOpLimit, h.clock(),
                                    primary<kw::BleClearBondResponse>(h, kw::PrimaryEndpoint::BleClearBond,
                                                                      kw::BleClearBondRequest{slot_index})));
  co_return answer.ok;
}

// As with clearing a bond, false comes from the keyboard and an error from the exchange. True
// reports that the request was accepted, not that a host has paired.
dd::AsyncOp<bool> KorrinSession::ble_enter_pairing(std::uint8_t slot_index) {
  auto h = host_;
  SCRIVANTA_CO_TRY(auto answer, co_await run_op<kw::BleEnterPairingResponse>(
                                    "ble enter pairing", kOpLimit, h.clock(),
                                    primary<kw::BleEnterPairingResponse>(h, kw::PrimaryEndpoint::BleEnterPairing,
                                                                         kw::BleEnterPairingRequest{slot_index})));
  co_return answer.ok;
}

}  // namespace scrivanta::korrin_driver
