// One method per native command; the only way the screens reach the native side. Each method's
// arguments and answer are the contract's own types, made from the program's command table.
import type * as C from "./generated/contract";
import type { ArgsOf, CommandName, ResultOf } from "./generated/contract";
import { callCommand, uploadFile } from "./transport";

// A command of the table, typed by its name: the arguments it reads, the answer it gives.
function call<N extends CommandName>(
  name: N,
  ...args: Record<string, never> extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>]
): Promise<ResultOf<N>> {
  return callCommand<ResultOf<N>>(name, (args[0] ?? {}) as Record<string, unknown>);
}

function upload<N extends (typeof C.UPLOAD_COMMANDS)[number]>(name: N, file: File): Promise<ResultOf<N>> {
  return uploadFile<ResultOf<N>>(name, file);
}

export const api = {
  // Start-up and the application core
  status: () => call("app_status"),
  setup: (input: C.SetupInput) => call("setup_shop", { input }),
  signIn: (userId: string, pin: string) => call("sign_in", { userId, pin }),
  signOut: () => call("sign_out"),
  touch: () => call("touch"),
  settings: () => call("get_settings"),
  updateSettings: (settings: C.ShopSettings) => call("update_settings", { settings }),
  staff: () => call("list_staff"),
  addPerson: (person: C.NewPerson) => call("add_person", { person }),
  updatePerson: (person: C.PersonUpdate) => call("update_person", { person }),
  resetPin: (userId: string, pin: string) => call("reset_pin", { userId, pin }),
  changeMyPin: (currentPin: string, newPin: string) => call("change_my_pin", { currentPin, newPin }),
  activity: (limit = 50) => call("recent_activity", { limit }),
  backupDrives: () => call("backup_drives"),
  lastBackup: () => call("last_backup"),
  makeBackup: (folder: string, password: string) => call("make_backup", { folder, password }),
  findBackups: (folder: string) => call("find_backups", { folder }),
  checkBackup: (path: string, password: string) => call("check_backup", { path, password }),
  restoreBackup: (path: string, password: string) => call("restore_backup", { path, password }),
  restartApp: () => call("restart_app"),

  // Catalogue and stock
  items: () => call("list_items"),
  itemListChanges: (since: C.ItemListMark | null) => call("item_list_changes", { since }),
  item: (id: string) => call("item_detail", { id }),
  saveItem: (id: string | null, item: C.ItemInput, opening_stock = 0) =>
    call("save_item", { req: { id, item, opening_stock } }),
  setItemActive: (id: string, active: boolean) => call("set_item_active", { id, active }),
  newItemCode: () => call("new_item_code"),
  setItemBarcode: (id: string, barcode: string) => call("set_item_barcode", { id, barcode }),
  itemPhotos: (ids: string[]) => call("item_photos", { ids }),
  setItemPhoto: (id: string, photo: string | null) => call("set_item_photo", { id, photo }),
  changePrices: (changes: C.PriceChange[]) => call("change_prices", { changes }),
  giveItemCodes: (ids: string[]) => call("give_item_codes", { ids }),
  categories: () => call("list_categories"),
  saveCategory: (id: string | null, name: string) => call("save_category", { id, name }),
  deleteCategory: (id: string) => call("delete_category", { id }),
  receive: (input: C.Receive) => call("receive_stock", { input }),
  adjust: (input: C.Adjust) => call("adjust_stock", { input }),
  reviewReceipt: (movementId: string, unitCost: number) => call("review_receipt", { movementId, unitCost }),
  stockOverview: () => call("stock_overview"),
  expiryReport: () => call("expiry_report"),
  writeOff: (batchId: string, note: string | null) => call("write_off_batch", { batchId, note }),
  reorderList: () => call("reorder_list"),

  // Selling
  serialPorts: () => call("list_serial_ports"),
  printTestSerial: (port: string, baud: number, paperMm: number) =>
    call("print_test_serial", { port, baud, paperMm }),
  // `ended` hears when the call itself has ended, even once its answer was dropped.
  completeSale: (sale: C.NewSale, ended?: () => void) => callCommand<ResultOf<"complete_sale">>("complete_sale", { sale }, typeof ended === "function" ? ended : undefined),
  sale: (id: string) => call("get_sale", { id }),
  // The sale when the till has it; else the till gives the id up for good and says so.
  settleSale: (id: string) => call("settle_sale", { id }),
  // The signed-in person's sales of this till whose receipt no page has shown them yet.
  unseenSales: () => call("unseen_sales"),
  // The signed-in person has seen this sale's receipt; `shown`: a page is showing it.
  saleSeen: (id: string, shown?: boolean) => call("sale_seen", shown ? { id, shown } : { id }),
  // `noted`: the page has told its person the run's news (an unclean stop, a port taken).
  salesCutOff: (noted = false) => call("sales_cut_off", { noted }),
  salesToday: () => call("sales_today"),
  todaySummary: () => call("today_summary"),
  voidSale: (id: string, reason: string, ownerPin: string | null) => call("void_sale", { id, reason, ownerPin }),
  findSale: (receiptNo: string) => call("find_sale", { receiptNo }),
  returnItems: (input: C.ReturnInput) => call("return_items", { input }),
  printReceipt: (id: string, port: string, baud: number, paperMm: number) =>
    call("print_receipt", { id, port, baud, paperMm }),
  customers: () => call("list_customers"),
  customer: (id: string) => call("get_customer", { id }),
  addCustomer: (customer: C.CustomerInput) => call("add_customer", { customer }),
  updateCustomer: (id: string, customer: C.CustomerInput) => call("update_customer", { id, customer }),
  repay: (customer_id: string, amount: number, method: C.PaymentMethod, mobile_money: C.MobileMoney | null = null) =>
    call("record_repayment", { repayment: { customer_id, amount, method, mobile_money } }),
  creditOutstanding: () => call("credit_outstanding"),

  // Back office
  closeStatus: () => call("close_status"),
  closePreview: (counted: number, openingFloat: number | null) => call("close_preview", { counted, openingFloat }),
  closeDay: (input: C.CloseInput) => call("close_day", { input }),
  explainClose: (id: string, text: string) => call("explain_close", { id, text }),
  expensesToday: () => call("expenses_today"),
  addExpense: (input: C.NewExpenseInput) => call("add_expense", { input }),
  cancelExpense: (id: string) => call("cancel_expense", { id }),
  suppliers: () => call("list_suppliers"),
  supplier: (id: string) => call("get_supplier", { id }),
  saveSupplier: (id: string | null, supplier: C.SupplierInput, active = true) => call("save_supplier", { id, supplier, active }),
  addSupplierEntry: (input: C.NewEntryInput) => call("add_supplier_entry", { input }),
  cancelSupplierEntry: (id: string) => call("cancel_supplier_entry", { id }),
  report: (from: string, to: string) => call("report", { request: { from, to } }),
  reportXlsx: (from: string, to: string) => call("report_xlsx", { request: { from, to } }),
  importPreview: (file: File) => upload("import_preview", file),
  importCommit: (file: File) => upload("import_commit", file),

  // Sync, main computer and the link to the maker's service
  syncStatus: () => call("sync_status"),
  connectShop: (url: string, code: string) => call("connect_shop", { url, code }),
  joinShop: (url: string, code: string, deviceName: string) => call("join_shop", { url, code, deviceName }),
  pairingCode: (pin: string) => call("new_pairing_code", { pin }),
  cloudDevices: () => call("cloud_devices"),
  removeDevice: (deviceId: string) => call("remove_device", { deviceId }),
  syncNow: () => call("sync_now"),
  becomeMainComputer: () => call("become_main_computer"),
  mainComputer: () => call("main_computer"),
  findMainComputers: () => call("find_main_computers"),
  setMainComputerAddress: (address: string) => call("set_main_computer_address", { address }),
  joinQr: (address: string, code: string) => call("join_qr", { address, code }),
  orrindeStatus: () => call("orrinde_status"),
  orrindeCheckIn: () => call("orrinde_check_in"),
  orrindeReconnect: () => call("orrinde_reconnect"),
  orrindeHelp: (message: string, screen: string) => call("orrinde_help", { message, screen }),
  orrindeDismiss: (id: string) => call("orrinde_dismiss", { id }),
  orrindeSetEnabled: (enabled: boolean) => call("orrinde_set_enabled", { enabled }),
  orrindeSetUrl: (url: string) => call("orrinde_set_url", { url }),
  orrindeTest: (kind: string) => call("orrinde_test", { kind }),
  updateStatus: () => call("update_status"),
  installUpdate: (saleOpen: boolean) => call("install_update", { saleOpen }),
};

export type Api = typeof api;
