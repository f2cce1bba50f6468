// Made by scripts/gen-contract from `vantolo --list-commands`: do not edit by hand.
// Every command's arguments and answer, the records, enums and tagged records they
// carry, and the codes and reasons of an error body.

export type Role = "owner" | "cashier";
export type ExpiryState = "expired" | "expiring" | "ok";
export type MovementType = "receive" | "sale" | "void" | "adjust";
export type AdjustReason = "damaged" | "expired" | "count_correction" | "theft";
export type PaymentMethod = "cash" | "mobile_money" | "credit";
export type HelpGoes = "now" | "next" | "online" | "off";

export interface AppStatus {
  set_up: boolean;
  shop_name: string | null;
  pharmacy_mode: boolean;
  cashier_can_receive: boolean;
  cashier_can_wholesale: boolean;
  device: ThisDevice | null;
  people: StaffRow[];
  session: SessionInfo | null;
}

export interface ThisDevice {
  id: string;
  name: string;
  receipt_prefix: string;
  next_receipt_no: number;
}

export interface StaffRow {
  id: string;
  name: string;
  role: Role;
}

export interface SessionInfo {
  user_id: string;
  name: string;
  role: Role;
  idle_lock_minutes: number;
  session_id: string;
}

export interface SetupInput {
  shop_name: string;
  address: string;
  phone: string;
  owner_name: string;
  owner_pin: string;
  pharmacy_mode: boolean;
}

export interface ShopSettings {
  name: string;
  address: string;
  phone: string;
  receipt_footer: string;
  pharmacy_mode: boolean;
  idle_lock_minutes: number;
  cashier_discount_cap_pct: number;
  cashier_can_receive: boolean;
  expiry_alert_days: number;
  cashier_can_wholesale: boolean;
}

export interface StaffMember {
  id: string;
  name: string;
  role: Role;
  active: boolean;
}

export interface NewPerson {
  name: string;
  role: Role;
  pin: string;
}

export interface PersonUpdate {
  id: string;
  name: string;
  role: Role;
  active: boolean;
}

export interface ActivityEntry {
  at: string;
  who: string | null;
  action: string;
  entity: string;
  detail: unknown;
}

export interface BackupDrive {
  path: string;
  label: string;
  removable: boolean;
}

export interface LastBackup {
  at: string | null;
  path: string | null;
}

export interface FoundBackup {
  path: string;
  file_name: string;
  modified: number;
  size: number;
}

export interface BackupSummary {
  shop_name: string;
  sales: number;
  items: number;
  last_sale: string | null;
}

export interface ItemView {
  id: string;
  name: string;
  category_id: string | null;
  category: string | null;
  generic_name: string | null;
  strength: string | null;
  form: string | null;
  barcode: string | null;
  base_unit: string;
  pack_unit: string | null;
  pack_size: number | null;
  sell_price: number;
  pack_price: number | null;
  wholesale_price: number | null;
  reorder_level: number;
  rx_only: boolean;
  active: boolean;
  on_hand: number;
  sellable: number;
  expired_qty: number;
  next_expiry: string | null;
  expiry_state: ExpiryState | null;
  low: boolean;
  needs_count: boolean;
  cost_price: number | null;
  avg_cost: number | null;
  stock_value: number | null;
  photo: string | null;
}

export interface ItemListMark {
  terms: string;
  items: number;
  categories: number;
}

export interface ItemListChanges {
  mark: ItemListMark;
  whole: boolean;
  items: ItemView[];
  gone: string[];
}

export interface ItemDetail {
  item: ItemView;
  batches: BatchDetail[];
  ledger: LedgerEntry[];
}

export interface BatchDetail {
  id: string;
  batch_no: string | null;
  expiry_date: string | null;
  days_left: number | null;
  state: ExpiryState;
  on_hand: number;
  received_at: string;
  unit_cost: number | null;
  value: number | null;
}

export interface LedgerEntry {
  id: string;
  at: string;
  kind: MovementType;
  qty: number;
  balance: number;
  reason: string | null;
  note: string | null;
  who: string | null;
  unit_cost: number | null;
  awaiting_review: boolean;
}

export interface SaveItem {
  id?: string | null;
  item: ItemInput;
  opening_stock?: number;
}

export interface ItemInput {
  name: string;
  category_id?: string | null;
  generic_name?: string | null;
  strength?: string | null;
  form?: string | null;
  barcode?: string | null;
  base_unit: string;
  pack_unit?: string | null;
  pack_size?: number | null;
  cost_price: number;
  sell_price: number;
  reorder_level: number;
  rx_only: boolean;
  pack_price?: number | null;
  wholesale_price?: number | null;
}

export interface PriceChange {
  item_id: string;
  sell_price: number;
  pack_price?: number | null;
  wholesale_price?: number | null;
}

export interface PricesChanged {
  changed: number;
  above_ceiling: string[];
}

export interface CategoryCount {
  id: string;
  name: string;
  item_count: number;
}

export interface Receive {
  item_id: string;
  qty: number;
  unit_cost?: number | null;
  total_cost?: number | null;
  note?: string | null;
  batch_no?: string | null;
  expiry_date?: string | null;
  supplier_id?: string | null;
  paid?: string | null;
}

export interface Remove {
  item_id: string;
  qty: number;
  reason: AdjustReason;
  note?: string | null;
  batch_id?: string | null;
}

export interface Count {
  item_id: string;
  counted: number;
  note?: string | null;
  batch_id?: string | null;
}

export interface StockOverview {
  low: ItemView[];
  to_count: ItemView[];
  reviews: PendingReview[];
  total_value: number | null;
  item_count: number;
}

export interface PendingReview {
  movement_id: string;
  item_id: string;
  item_name: string;
  base_unit: string;
  qty: number;
  unit_cost: number;
  at: string;
  who: string | null;
}

export interface ExpiryReport {
  alert_days: number;
  batches: ExpiryBatch[];
  expired_count: number;
  expiring_count: number;
  expired_value: number | null;
  expiring_value: number | null;
}

export interface ExpiryBatch {
  batch_id: string;
  item_id: string;
  item_name: string;
  base_unit: string;
  batch_no: string | null;
  expiry_date: string;
  days_left: number;
  state: ExpiryState;
  on_hand: number;
  value: number | null;
}

export interface ReorderLine {
  item_id: string;
  name: string;
  base_unit: string;
  pack_unit: string | null;
  pack_size: number | null;
  on_hand: number;
  reorder_level: number;
  sold_30_days: number;
  suggested: number;
  cost_price: number | null;
}

export interface NewSale {
  id: string;
  lines: CartLine[];
  discount?: number;
  method: PaymentMethod;
  tendered?: number | null;
  customer_id?: string | null;
  paid_now?: number | null;
  owner_pin?: string | null;
  mobile_money?: MobileMoney | null;
  prescription?: Prescription | null;
  wholesale?: boolean;
}

export interface CartLine {
  item_id: string;
  qty: number;
  unit_price: number;
  pack?: boolean;
}

export interface MobileMoney {
  provider: string;
  reference?: string | null;
}

export interface Prescription {
  patient: string;
  prescriber: string;
  reference: string | null;
}

export interface SaleView {
  id: string;
  receipt_no: string;
  created_at: string;
  business_date: string;
  cashier: string;
  status: string;
  subtotal: number;
  discount: number;
  total: number;
  lines: SaleViewLine[];
  payments: SaleViewPayment[];
  customer: SaleViewCustomer | null;
  change: number | null;
  voided_at: string | null;
  voided_by: string | null;
  void_reason: string | null;
  profit: number | null;
  can_void: boolean;
  warnings: string[];
  prescription: Prescription | null;
  returns: SaleReturnView[];
  can_return: boolean;
  wholesale: boolean;
  receipt: Receipt;
}

export interface SaleViewLine {
  id: string;
  item_id: string;
  batch_id: string;
  name: string;
  qty: number;
  unit_price: number;
  line_total: number;
  per: number;
  returned: number;
}

export interface SaleViewPayment {
  id: string;
  method: PaymentMethod;
  amount: number;
  tendered: number | null;
  reverses_id: string | null;
  provider: string | null;
  reference: string | null;
}

export interface SaleViewCustomer {
  id: string;
  name: string;
  balance_after: number;
}

export interface SaleReturnView {
  id: string;
  at: string;
  who: string;
  amount: number;
  method: PaymentMethod;
  reason: string;
  lines: ReturnedLine[];
}

export interface ReturnedLine {
  name: string;
  qty: number;
  restocked: boolean;
}

export interface Receipt {
  shop_name: string;
  address: string;
  phone: string;
  footer: string;
  receipt_no: string;
  when: string;
  cashier: string;
  lines: ReceiptLine[];
  subtotal: number;
  discount: number;
  total: number;
  payments: ReceiptPayment[];
  tendered: number | null;
  change: number | null;
  voided: boolean;
  customer: string | null;
  balance_owed: number | null;
}

export interface ReceiptLine {
  name: string;
  qty: number;
  unit_price: number;
  total: number;
}

export interface ReceiptPayment {
  method: string;
  amount: number;
}

export interface SettledSaved {
  sale: SaleView;
}

export interface SettledGivenUp {
}

export interface UnseenSales {
  sales: SaleView[];
  more: number;
  shown: string[];
}

export interface CutOff {
  port: PortMoved | null;
  stopped: string | null;
}

export interface PortMoved {
  taken: number;
  served: number;
}

export interface SaleListRow {
  id: string;
  receipt_no: string;
  at: string;
  cashier: string;
  total: number;
  status: string;
  items: number;
  methods: PaymentMethod[];
}

export interface TodaySummary {
  date: string;
  totals: TodayTotals;
  profit: number | null;
}

export interface TodayTotals {
  sales: number;
  voided: number;
  total: number;
  cash: number;
  mobile_money: number;
  credit: number;
  discounts: number;
}

export interface ReturnInput {
  sale_id: string;
  lines: ReturnLineInput[];
  method: PaymentMethod;
  reason: string;
  owner_pin?: string | null;
}

export interface ReturnLineInput {
  sale_item_id: string;
  qty: number;
  restock: boolean;
}

export interface CustomerRow {
  id: string;
  name: string;
  phone: string;
  credit_limit: number;
  balance: number;
  last_at: string | null;
}

export interface CustomerAccount {
  customer: Customer;
  balance: number;
  history: StatementEntry[];
}

export interface Customer {
  id: string;
  name: string;
  phone: string;
  credit_limit: number;
}

export interface StatementEntry {
  at: string;
  kind: string;
  sale_id: string | null;
  receipt_no: string | null;
  amount: number;
  method: string | null;
  who: string | null;
  balance: number;
}

export interface CustomerInput {
  name: string;
  phone: string;
  credit_limit: number;
}

export interface Repayment {
  customer_id: string;
  amount: number;
  method: PaymentMethod;
  mobile_money?: MobileMoney | null;
}

export interface CloseStatus {
  business_date: string;
  today: string;
  so_far: DayFigures | null;
  opening_float: number | null;
  needs_opening_float: boolean;
  recent: CloseView[];
  unexplained: number;
}

export interface DayFigures {
  cash: { opening_float: number; cash_sales: number; cash_repayments: number; cash_refunds: number; cash_paid_out: number };
  mobile_money: number;
  credit: number;
  mobile_money_repayments: number;
  sales_count: number;
  voids_count: number;
  sales_total: number;
  discounts: number;
}

export interface CloseView {
  id: string;
  business_date: string;
  figures: DayFigures;
  cash_expected: number;
  cash_counted: number;
  difference: number;
  cash_left: number;
  note: string | null;
  closed_by: string;
  closed_at: string;
  explanation: string | null;
  explained_by: string | null;
  explained_at: string | null;
  verdict: CloseVerdict;
  late: LateSales | null;
}

export interface Balanced {
}

export interface Short {
  amount: number;
}

export interface Over {
  amount: number;
}

export interface LateSales {
  count: number;
  sales: number;
  cash: number;
}

export interface ClosePreview {
  figures: DayFigures;
  cash_expected: number;
  cash_counted: number;
  difference: number;
  verdict: CloseVerdict;
}

export interface CloseInput {
  counted: number;
  cash_left: number;
  note?: string | null;
  opening_float?: number | null;
}

export interface CashierClose {
  business_date: string;
  counted: number;
  cash_left: number;
  closed_by: string;
  closed_at: string;
}

export interface ExpenseDay {
  business_date: string;
  expenses: ExpenseRow[];
  cash_total: number;
  total: number;
}

export interface ExpenseRow {
  id: string;
  business_date: string;
  category: string;
  note: string | null;
  method: string;
  amount: number;
  who: string;
  at: string;
  cancelled: boolean;
}

export interface NewExpenseInput {
  category: string;
  note?: string | null;
  method: string;
  amount: number;
}

export interface SupplierRow {
  id: string;
  shop_id: string;
  name: string;
  phone: string;
  note: string | null;
  active: boolean;
  owed: number;
  last_at: string | null;
}

export interface SupplierAccount {
  supplier: SupplierRow;
  entries: SupplierEntryRow[];
}

export interface SupplierEntryRow {
  id: string;
  business_date: string;
  kind: string;
  amount: number;
  method: string | null;
  note: string | null;
  who: string;
  at: string;
  cancelled: boolean;
}

export interface SupplierInput {
  name: string;
  phone: string;
  note?: string | null;
}

export interface NewEntryInput {
  supplier_id: string;
  kind: string;
  amount: number;
  method?: string | null;
  note?: string | null;
}

export interface ReportRequest {
  from: string;
  to: string;
}

export interface Report {
  shop_name: string;
  from: string;
  to: string;
  group: string;
  totals: ReportTotals;
  series: SeriesRow[];
  best_sellers: ItemSales[];
  slow_movers: SlowMover[];
  stock_value: number;
  stock_by_category: CategoryStock[];
  credit_outstanding: number;
  debtors: Debtor[];
  cashiers: CashierTotal[];
  expenses_by_category: ExpenseTotal[];
  owed_to_suppliers: number;
  prescriptions: PrescriptionEntry[];
}

export interface ReportTotals {
  sales: number;
  profit: number;
  discounts: number;
  count: number;
  voids: number;
  cash: number;
  mobile_money: number;
  credit: number;
  expenses: number;
  net_profit: number;
  supplier_paid: number;
  returns: number;
}

export interface SeriesRow {
  period: string;
  sales: number;
  profit: number;
  count: number;
}

export interface ItemSales {
  item_id: string;
  name: string;
  qty: number;
  sales: number;
  profit: number;
}

export interface SlowMover {
  item_id: string;
  name: string;
  on_hand: number;
  qty_sold: number;
  stock_value: number;
}

export interface CategoryStock {
  category: string;
  items: number;
  value: number;
}

export interface Debtor {
  name: string;
  phone: string;
  balance: number;
}

export interface CashierTotal {
  name: string;
  count: number;
  sales: number;
}

export interface ExpenseTotal {
  category: string;
  amount: number;
}

export interface PrescriptionEntry {
  business_date: string;
  receipt_no: string;
  patient: string;
  prescriber: string;
  reference: string | null;
  items: string;
  voided: boolean;
}

export interface ImportPreview {
  file_name: string;
  to_add: SheetItem[];
  skipped: SkippedRow[];
  errors: SheetProblem[];
  new_categories: string[];
  missing_cost: number;
}

export interface SheetItem {
  line: number;
  name: string;
  category: string | null;
  barcode: string | null;
  unit: string;
  cost_price: number | null;
  sell_price: number;
  reorder_level: number;
  opening_stock: number;
  generic_name: string | null;
  strength: string | null;
  form: string | null;
  pack_unit: string | null;
  pack_size: number | null;
  rx_only: boolean;
}

export interface SkippedRow {
  line: number;
  name: string;
  reason: string;
}

export interface SheetProblem {
  line: number;
  name: string;
  message: string;
}

export interface SyncStatus {
  connected: boolean;
  server_url: string | null;
  last_sync_at: number | null;
  last_error: string | null;
  pending: number;
}

export interface SyncSummary {
  pushed: number;
  pulled: number;
  conflicts: number;
  rejected: number;
  busy: boolean;
}

export interface PairingCode {
  code: string;
  expires_at: number;
}

export interface CloudDevice {
  id: string;
  name: string;
  receipt_prefix: string;
  last_seen: number | null;
  revoked: boolean;
}

export interface DiscoveredShop {
  shop_id: string;
  shop_name: string;
  address: string;
}

export interface HostingStatus {
  hosting: boolean;
  running: boolean;
  addresses: string[];
  phone_links: string[];
}

export interface LinkStatus {
  thisDeviceTalks: boolean;
  movedAway: boolean;
  enabled: boolean;
  agent: LinkAgent | null;
  customUrl: string | null;
  defaultUrl: string;
  notices: LinkNotice[];
  onPhone: boolean;
}

export interface AgentOff {
  install_id: string;
  last_checkin: string | null;
  last_error: string | null;
  waiting: number;
  check_in_now_in: number;
  update: AgentUpdate;
}

export interface StageNone {
}

export interface StageDownloading {
  version: string;
  rollback: boolean;
  done: number;
  total: number;
  notes: string;
  waiting: string | null;
}

export interface StageReady {
  version: string;
  rollback: boolean;
  notes: string;
  changes_database: boolean;
}

export interface StageFailed {
  version: string;
  reason: string;
}

export interface AgentNeverConnected {
  install_id: string;
  last_checkin: string | null;
  last_error: string | null;
  waiting: number;
  check_in_now_in: number;
  update: AgentUpdate;
}

export interface AgentConnected {
  install_id: string;
  last_checkin: string | null;
  last_error: string | null;
  waiting: number;
  check_in_now_in: number;
  update: AgentUpdate;
}

export interface AgentOffline {
  since: string;
  install_id: string;
  last_checkin: string | null;
  last_error: string | null;
  waiting: number;
  check_in_now_in: number;
  update: AgentUpdate;
}

export interface AgentDisconnected {
  reason: string;
  install_id: string;
  last_checkin: string | null;
  last_error: string | null;
  waiting: number;
  check_in_now_in: number;
  update: AgentUpdate;
}

export interface LinkNotice {
  id: string;
  text: string;
  receivedAt: string;
  dismissed: boolean;
}

export interface UpdateStatus {
  stage: string;
  version: string | null;
  notes: string;
  changesDatabase: boolean;
  rollback: boolean;
  done: number;
  total: number;
  reason: string | null;
  fromMainComputer: boolean;
  cannot: string | null;
  running: string;
}

export interface HelpAnswer {
  goes: HelpGoes;
}

export type Adjust =
  | ({ kind: "remove" } & Remove)
  | ({ kind: "count" } & Count);

export type SaleSettled =
  | ({ state: "saved" } & SettledSaved)
  | ({ state: "given_up" } & SettledGivenUp);

export type CloseVerdict =
  | ({ kind: "balanced" } & Balanced)
  | ({ kind: "short" } & Short)
  | ({ kind: "over" } & Over);

export type CloseResult =
  | ({ view: "cashier" } & CashierClose)
  | ({ view: "owner" } & CloseView);

export type LinkAgent =
  | ({ state: "off" } & AgentOff)
  | ({ state: "never_connected" } & AgentNeverConnected)
  | ({ state: "connected" } & AgentConnected)
  | ({ state: "offline" } & AgentOffline)
  | ({ state: "disconnected" } & AgentDisconnected);

export type AgentUpdate =
  | ({ stage: "none" } & StageNone)
  | ({ stage: "downloading" } & StageDownloading)
  | ({ stage: "ready" } & StageReady)
  | ({ stage: "failed" } & StageFailed);

// Each command: the argument object it reads and what it answers.
export interface Commands {
  app_status: { args: Record<string, never>; result: AppStatus };
  setup_shop: { args: { input: SetupInput }; result: SessionInfo };
  sign_in: { args: { userId: string; pin: string }; result: SessionInfo };
  sign_out: { args: Record<string, never>; result: null };
  touch: { args: Record<string, never>; result: null };
  get_settings: { args: Record<string, never>; result: ShopSettings };
  update_settings: { args: { settings: ShopSettings }; result: ShopSettings };
  list_staff: { args: Record<string, never>; result: StaffMember[] };
  add_person: { args: { person: NewPerson }; result: string };
  update_person: { args: { person: PersonUpdate }; result: null };
  reset_pin: { args: { userId: string; pin: string }; result: null };
  change_my_pin: { args: { currentPin: string; newPin: string }; result: null };
  recent_activity: { args: { limit: number }; result: ActivityEntry[] };
  backup_drives: { args: Record<string, never>; result: BackupDrive[] };
  last_backup: { args: Record<string, never>; result: LastBackup };
  make_backup: { args: { folder: string; password: string }; result: string };
  find_backups: { args: { folder: string }; result: FoundBackup[] };
  check_backup: { args: { path: string; password: string }; result: BackupSummary };
  restore_backup: { args: { path: string; password: string }; result: BackupSummary };
  restart_app: { args: Record<string, never>; result: null };
  list_items: { args: Record<string, never>; result: ItemView[] };
  item_list_changes: { args: { since?: ItemListMark | null }; result: ItemListChanges };
  item_detail: { args: { id: string }; result: ItemDetail };
  save_item: { args: { req: SaveItem }; result: string };
  set_item_active: { args: { id: string; active: boolean }; result: null };
  new_item_code: { args: Record<string, never>; result: string };
  set_item_barcode: { args: { id: string; barcode: string }; result: null };
  item_photos: { args: { ids: string[] }; result: unknown };
  set_item_photo: { args: { id: string; photo?: string | null }; result: null };
  change_prices: { args: { changes: PriceChange[] }; result: PricesChanged };
  give_item_codes: { args: { ids: string[] }; result: number };
  list_categories: { args: Record<string, never>; result: CategoryCount[] };
  save_category: { args: { id?: string | null; name: string }; result: string };
  delete_category: { args: { id: string }; result: null };
  receive_stock: { args: { input: Receive }; result: number };
  adjust_stock: { args: { input: Adjust }; result: number };
  review_receipt: { args: { movementId: string; unitCost: number }; result: null };
  stock_overview: { args: Record<string, never>; result: StockOverview };
  expiry_report: { args: Record<string, never>; result: ExpiryReport };
  write_off_batch: { args: { batchId: string; note?: string | null }; result: number };
  reorder_list: { args: Record<string, never>; result: ReorderLine[] };
  list_serial_ports: { args: Record<string, never>; result: string[] };
  print_test_serial: { args: { port: string; baud: number; paperMm: number }; result: null };
  complete_sale: { args: { sale: NewSale }; result: SaleView };
  get_sale: { args: { id: string }; result: SaleView };
  settle_sale: { args: { id: string }; result: SaleSettled };
  unseen_sales: { args: Record<string, never>; result: UnseenSales };
  sale_seen: { args: { id: string; shown?: boolean | null }; result: null };
  sales_cut_off: { args: { noted?: boolean | null }; result: CutOff };
  sales_today: { args: Record<string, never>; result: SaleListRow[] };
  today_summary: { args: Record<string, never>; result: TodaySummary };
  void_sale: { args: { id: string; reason: string; ownerPin?: string | null }; result: SaleView };
  find_sale: { args: { receiptNo: string }; result: string };
  return_items: { args: { input: ReturnInput }; result: SaleView };
  print_receipt: { args: { id: string; port: string; baud: number; paperMm: number }; result: null };
  list_customers: { args: Record<string, never>; result: CustomerRow[] };
  get_customer: { args: { id: string }; result: CustomerAccount };
  add_customer: { args: { customer: CustomerInput }; result: string };
  update_customer: { args: { id: string; customer: CustomerInput }; result: null };
  record_repayment: { args: { repayment: Repayment }; result: number };
  credit_outstanding: { args: Record<string, never>; result: number };
  close_status: { args: Record<string, never>; result: CloseStatus };
  close_preview: { args: { counted: number; openingFloat?: number | null }; result: ClosePreview };
  close_day: { args: { input: CloseInput }; result: CloseResult };
  explain_close: { args: { id: string; text: string }; result: CloseView };
  expenses_today: { args: Record<string, never>; result: ExpenseDay };
  add_expense: { args: { input: NewExpenseInput }; result: ExpenseRow };
  cancel_expense: { args: { id: string }; result: null };
  list_suppliers: { args: Record<string, never>; result: SupplierRow[] };
  get_supplier: { args: { id: string }; result: SupplierAccount };
  save_supplier: { args: { id?: string | null; supplier: SupplierInput; active: boolean }; result: string };
  add_supplier_entry: { args: { input: NewEntryInput }; result: number };
  cancel_supplier_entry: { args: { id: string }; result: null };
  report: { args: { request: ReportRequest }; result: Report };
  report_xlsx: { args: { request: ReportRequest }; result: ArrayBuffer };
  import_preview: { args: Record<string, never>; result: ImportPreview };
  import_commit: { args: Record<string, never>; result: number };
  sync_status: { args: Record<string, never>; result: SyncStatus };
  connect_shop: { args: { url: string; code: string }; result: SyncSummary };
  join_shop: { args: { url: string; code: string; deviceName: string }; result: SyncSummary };
  new_pairing_code: { args: { pin: string }; result: PairingCode };
  cloud_devices: { args: Record<string, never>; result: CloudDevice[] };
  remove_device: { args: { deviceId: string }; result: null };
  sync_now: { args: Record<string, never>; result: SyncSummary };
  find_main_computers: { args: Record<string, never>; result: DiscoveredShop[] };
  set_main_computer_address: { args: { address: string }; result: SyncSummary };
  become_main_computer: { args: Record<string, never>; result: HostingStatus };
  main_computer: { args: Record<string, never>; result: HostingStatus };
  join_qr: { args: { address: string; code: string }; result: string };
  orrinde_status: { args: Record<string, never>; result: LinkStatus };
  update_status: { args: Record<string, never>; result: UpdateStatus };
  install_update: { args: { saleOpen: boolean }; result: string };
  orrinde_check_in: { args: Record<string, never>; result: null };
  orrinde_reconnect: { args: Record<string, never>; result: null };
  orrinde_help: { args: { message: string; screen?: string | null }; result: HelpAnswer };
  orrinde_dismiss: { args: { id: string }; result: null };
  orrinde_set_enabled: { args: { enabled: boolean }; result: null };
  orrinde_set_url: { args: { url: string }; result: null };
  orrinde_test: { args: { kind: string }; result: null };
}

export type CommandName = keyof Commands;
export type ArgsOf<N extends CommandName> = Commands[N]["args"];
export type ResultOf<N extends CommandName> = Commands[N]["result"];

// Commands that take an uploaded file as their body instead of arguments.
export const UPLOAD_COMMANDS = ["import_preview", "import_commit"] as const;

// The codes of an error body.
export const ERROR_CODES = ["internal", "invalid", "not_found", "signed_out", "forbidden", "needs_owner_pin", "wrong_pin", "pin_locked", "offline", "disconnected"] as const;
export type ErrorCode = (typeof ERROR_CODES)[number];
// The reasons an error body may carry beside its code, each with the code it comes with.
export const ERROR_REASONS = { "sale_id_taken": "invalid", "price_changed": "invalid", "place_taken": "signed_out", "sale_given_up": "invalid" } as const;
export type ErrorReason = keyof typeof ERROR_REASONS;
