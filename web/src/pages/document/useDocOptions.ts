import { useEffect, useState } from 'react';
import { getSalesSettings, type SalesSettings } from '../../api/settings';
import { listWarehouses, type Warehouse } from '../../api/warehouse';
import { useLatest } from '../../components/useLatest';
import { rowsOf } from '../../components/usePagedList';

/** Warehouses and the sales settings the document pages need; each loads on its own. */
export function useDocOptions(onWarehouseError?: () => void) {
  const [warehouses, setWarehouses] = useState<Warehouse[]>([]);
  const [settings, setSettings] = useState<Partial<SalesSettings> | null>(null);
  const warehouseError = useLatest(onWarehouseError);
  useEffect(() => {
    let alive = true;
    listWarehouses()
      .then((r) => alive && setWarehouses(rowsOf(r.data)))
      .catch(() => alive && warehouseError.current?.());
    // Without the settings the pages simply use the products' own prices.
    getSalesSettings()
      .then((r) => alive && setSettings(r.data ?? null))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [warehouseError]);
  return { warehouses, settings };
}
