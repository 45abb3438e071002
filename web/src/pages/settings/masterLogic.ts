import type { PaymentMethod, Warehouse } from '../../api/warehouse';

export interface WarehouseFormValues {
  warehouse_code?: string;
  warehouse_name?: string;
  address?: string;
  is_default?: boolean;
  is_active?: boolean;
}

export interface PaymentFormValues {
  method_name?: string;
  method_code?: string;
  sort_order?: number | null;
  is_active?: boolean;
}

type Call = (body: Record<string, unknown>) => Promise<{ data: { id?: string } | null }>;
type IdCall = (id: string, body: Record<string, unknown>) => Promise<unknown>;

const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));
// A switch the user never touched is on.
const flag = (v: boolean | undefined) => (v === false ? 0 : 1);

/**
 * Saves a warehouse. The create endpoint makes every new warehouse active, so a
 * warehouse created with 启用 off is switched off by an update right after.
 */
export async function saveWarehouse(
  row: Warehouse | null,
  v: WarehouseFormValues,
  api: { create: Call; update: IdCall },
): Promise<void> {
  const isActive = flag(v.is_active);
  const isDefault = v.is_default ? 1 : 0;
  if (row) {
    await api.update(row.id, {
      warehouse_name: text(v.warehouse_name ?? row.warehouse_name),
      address: text(v.address ?? row.address),
      is_default: isDefault,
      is_active: isActive,
    });
    return;
  }
  const body = {
    warehouse_code: text(v.warehouse_code).trim(),
    warehouse_name: text(v.warehouse_name),
    address: text(v.address),
    is_default: isDefault,
    is_active: isActive,
  };
  const res = await api.create(body);
  const id = res.data?.id;
  if (isActive === 0 && id) {
    await api.update(String(id), { warehouse_name: body.warehouse_name, address: body.address, is_active: 0 });
  }
}

/** Saves a payment method; as with warehouses, one created switched off is disabled right after. */
export async function savePaymentMethod(
  row: PaymentMethod | null,
  v: PaymentFormValues,
  api: { create: Call; update: IdCall },
): Promise<void> {
  const isActive = flag(v.is_active);
  const sortOrder = Number(v.sort_order ?? row?.sort_order ?? 0) || 0;
  const name = text(v.method_name ?? row?.method_name);
  if (row) {
    await api.update(row.id, { method_name: name, sort_order: sortOrder, is_active: isActive });
    return;
  }
  const res = await api.create({
    method_name: name,
    method_code: text(v.method_code).trim(),
    sort_order: sortOrder,
    is_active: isActive,
  });
  const id = res.data?.id;
  if (isActive === 0 && id) {
    await api.update(String(id), { method_name: name, sort_order: sortOrder, is_active: 0 });
  }
}
