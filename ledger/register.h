#pragma once
// Registers the accounting system's components under their class names, in
// the form that suits the program: windows for the tool, the terminal for
// gltool-cli. Program entries call one of them before anything else runs.

namespace ledger {

void registerWindowedComponents();
void registerConsoleComponents();
// The data components (WQPGLView.GLData, WQNGLVoucher.VoucherUpdate,
// wqnarBill.NewBillInfo); both registrations above call it first.
void registerDataComponents();

}  // namespace ledger
