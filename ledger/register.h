#pragma once
// Registers the accounting system's components under their class names, in
// the form that suits the program: windows for the tool, the terminal for
// gltool-cli. Program entries call one of them before anything else runs.

namespace ledger {

void registerWindowedComponents();
void registerConsoleComponents();
// The data components (WQPGLView.GLData, WQNGLVoucher.VoucherUpdate,
// wqnarBill.NewBillInfo), on their own for code that needs no other.
void registerDataComponents();
// The components both forms share: the data components, the property store,
// the language and texts, the application-server function and the keyed
// value collection. Each form adds its login, result dialog and messages.
void registerCommonComponents();

}  // namespace ledger
