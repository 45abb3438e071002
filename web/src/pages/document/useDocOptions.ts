import { useEffect, useState } from 'react';
import { getSalesSettings, type SalesSettings } from '../../api/settings';
import { listWarehouses, type Warehouse } from '../../api/warehouse';
import { rowsOf } from '../../components/usePagedList';

/** Warehouses and the sales settings the document pages need; each loads on its own. */
export function useDocOptions(onWarehouseError?: () => void) {
  const [warehouses, setWarehouses] = useState<Warehouse[]>([]);
  const [settings, setSettings] = useState<Partial<SalesSettings> | null>(null);
  useEffect(() => {
    let alive = true;
    listWarehouses()
      .then((r) => alive && setWarehouses(rowsOf(r.data)))
      .catch(() => alive && onWarehouseError?.());
    // Without the settings the pages simply use the products' own prices.
    getSalesSettings()
      .then((r) => alive && setSettings(r.data ?? null))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return { warehouses, settings };
}
