// One method per native command; the only way the screens reach the native side.
import { callCommand, uploadFile } from "./transport";
import type {
  ActivityEntry, AppStatus, BackupDrive, BackupSummary, FoundBackup, Json, LastBackup, NewPerson,
  PersonUpdate, SessionInfo, SetupInput, ShopSettings, StaffMember,
} from "./types";

const call = callCommand;

export const api = {
  // Start-up and the application core
  status: () => call<AppStatus>("app_status"),
  setup: (input: SetupInput) => call<SessionInfo>("setup_shop", { input }),
  signIn: (userId: string, pin: string) => call<SessionInfo>("sign_in", { userId, pin }),
  signOut: () => call<null>("sign_out"),
  touch: () => call<null>("touch"),
  settings: () => call<ShopSettings>("get_settings"),
  updateSettings: (settings: ShopSettings) => call<ShopSettings>("update_settings", { settings }),
  staff: () => call<StaffMember[]>("list_staff"),
  addPerson: (person: NewPerson) => call<string>("add_person", { person }),
  updatePerson: (person: PersonUpdate) => call<null>("update_person", { person }),
  resetPin: (userId: string, pin: string) => call<null>("reset_pin", { userId, pin }),
  changeMyPin: (currentPin: string, newPin: string) => call<null>("change_my_pin", { currentPin, newPin }),
  activity: (limit = 50) => call<ActivityEntry[]>("recent_activity", { limit }),
  backupDrives: () => call<BackupDrive[]>("backup_drives"),
  lastBackup: () => call<LastBackup>("last_backup"),
  makeBackup: (folder: string, password: string) => call<string>("make_backup", { folder, password }),
  findBackups: (folder: string) => call<FoundBackup[]>("find_backups", { folder }),
  checkBackup: (path: string, password: string) => call<BackupSummary>("check_backup", { path, password }),
  restoreBackup: (path: string, password: string) => call<BackupSummary>("restore_backup", { path, password }),
  restartApp: () => call<null>("restart_app"),

  // Catalogue and stock
  items: () => call<Json[]>("list_items"),
  item: (id: string) => call<Json>("item_detail", { id }),
  saveItem: (id: string | null, item: Json, opening_stock = 0) =>
    call<Json>("save_item", { req: { id, item, opening_stock } }),
  setItemActive: (id: string, active: boolean) => call("set_item_active", { id, active }),
  newItemCode: () => call<string>("new_item_code"),
  setItemBarcode: (id: string, barcode: string | null) => call("set_item_barcode", { id, barcode }),
  itemPhotos: (ids: string[]) => call<Json>("item_photos", { ids }),
  setItemPhoto: (id: string, photo: string | null) => call("set_item_photo", { id, photo }),
  changePrices: (changes: Json[]) => call<number>("change_prices", { changes }),
  giveItemCodes: (ids: string[]) => call("give_item_codes", { ids }),
  categories: () => call<Json[]>("list_categories"),
  saveCategory: (id: string | null, name: string) => call("save_category", { id, name }),
  deleteCategory: (id: string) => call("delete_category", { id }),
  receive: (input: Json) => call("receive_stock", { input }),
  adjust: (input: Json) => call("adjust_stock", { input }),
  reviewReceipt: (movementId: string, unitCost: number) => call("review_receipt", { movementId, unitCost }),
  stockOverview: () => call<Json>("stock_overview"),
  expiryReport: () => call<Json>("expiry_report"),
  writeOff: (batchId: string, note: string | null) => call("write_off_batch", { batchId, note }),
  reorderList: () => call<Json[]>("reorder_list"),

  // Selling
  serialPorts: () => call<string[]>("list_serial_ports"),
  printTestSerial: (port: string, baud: number, paperMm: number) =>
    call("print_test_serial", { port, baud, paperMm }),
  completeSale: (sale: Json) => call<Json>("complete_sale", { sale }),
  sale: (id: string) => call<Json>("get_sale", { id }),
  salesToday: () => call<Json[]>("sales_today"),
  todaySummary: () => call<Json>("today_summary"),
  voidSale: (id: string, reason: string, ownerPin: string | null) => call("void_sale", { id, reason, ownerPin }),
  findSale: (receiptNo: string) => call<Json>("find_sale", { receiptNo }),
  returnItems: (input: Json) => call<Json>("return_items", { input }),
  printReceipt: (id: string, port: string, baud: number, paperMm: number) =>
    call("print_receipt", { id, port, baud, paperMm }),
  customers: () => call<Json[]>("list_customers"),
  customer: (id: string) => call<Json>("get_customer", { id }),
  addCustomer: (customer: Json) => call<string>("add_customer", { customer }),
  updateCustomer: (id: string, customer: Json) => call("update_customer", { id, customer }),
  repay: (customer_id: string, amount: number, method: string, mobile_money: Json | null = null) =>
    call("record_repayment", { repayment: { customer_id, amount, method, mobile_money } }),
  creditOutstanding: () => call<Json>("credit_outstanding"),

  // Back office
  closeStatus: () => call<Json>("close_status"),
  closePreview: (counted: number, openingFloat: number | null) => call<Json>("close_preview", { counted, openingFloat }),
  closeDay: (input: Json) => call<Json>("close_day", { input }),
  explainClose: (id: string, text: string) => call("explain_close", { id, text }),
  expensesToday: () => call<Json[]>("expenses_today"),
  addExpense: (input: Json) => call("add_expense", { input }),
  cancelExpense: (id: string) => call("cancel_expense", { id }),
  suppliers: () => call<Json[]>("list_suppliers"),
  supplier: (id: string) => call<Json>("get_supplier", { id }),
  saveSupplier: (id: string | null, supplier: Json, active = true) => call("save_supplier", { id, supplier, active }),
  addSupplierEntry: (input: Json) => call("add_supplier_entry", { input }),
  cancelSupplierEntry: (id: string) => call("cancel_supplier_entry", { id }),
  report: (from: string, to: string) => call<Json>("report", { request: { from, to } }),
  reportXlsx: (from: string, to: string) => call<ArrayBuffer>("report_xlsx", { request: { from, to } }),
  importPreview: (file: File) => uploadFile<Json>("import_preview", file),
  importCommit: (file: File) => uploadFile<Json>("import_commit", file),

  // Sync, main computer and the link to the maker's service
  syncStatus: () => call<Json>("sync_status"),
  connectShop: (url: string, code: string) => call("connect_shop", { url, code }),
  joinShop: (url: string, code: string, deviceName: string) => call("join_shop", { url, code, deviceName }),
  pairingCode: (pin: string) => call<Json>("new_pairing_code", { pin }),
  cloudDevices: () => call<Json[]>("cloud_devices"),
  removeDevice: (deviceId: string) => call("remove_device", { deviceId }),
  syncNow: () => call("sync_now"),
  becomeMainComputer: () => call<Json>("become_main_computer"),
  mainComputer: () => call<Json>("main_computer"),
  findMainComputers: () => call<Json[]>("find_main_computers"),
  setMainComputerAddress: (address: string) => call("set_main_computer_address", { address }),
  joinQr: (address: string, code: string) => call<string>("join_qr", { address, code }),
  orrindeStatus: () => call<Json>("orrinde_status"),
  orrindeCheckIn: () => call("orrinde_check_in"),
  orrindeReconnect: () => call("orrinde_reconnect"),
  orrindeHelp: (message: string, screen: string) => call("orrinde_help", { message, screen }),
  orrindeDismiss: (id: string) => call("orrinde_dismiss", { id }),
  orrindeSetEnabled: (enabled: boolean) => call("orrinde_set_enabled", { enabled }),
  orrindeSetUrl: (url: string) => call("orrinde_set_url", { url }),
  orrindeTest: (kind: string) => call("orrinde_test", { kind }),
  updateStatus: () => call<Json>("update_status"),
  installUpdate: (saleOpen: boolean) => call("install_update", { saleOpen }),
};

export type Api = typeof api;
