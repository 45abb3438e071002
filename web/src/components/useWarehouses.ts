import { App } from 'antd';
import { useEffect, useState } from 'react';
import { isRefused, readFailureText } from '../api/refusal';
import { listWarehouses, type Warehouse } from '../api/warehouse';
import { rowsOf } from './usePagedList';

/**
 * The tenant's warehouses, with a warning toast when they cannot be read; a read refused for want of
 * the permission says so (and `refused` is set) instead of claiming a failure.
 */
export function useWarehouses(failure = '仓库数据加载失败') {
  const { message } = App.useApp();
  const [warehouses, setWarehouses] = useState<Warehouse[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [refused, setRefused] = useState(false);
  useEffect(() => {
    let alive = true;
    listWarehouses()
      .then((r) => alive && setWarehouses(rowsOf(r.data)))
      .catch((err) => {
        if (!alive) return;
        setRefused(isRefused(err));
        message.warning(readFailureText(err, 'InventoryView', failure));
      })
      .finally(() => alive && setLoaded(true));
    return () => {
      alive = false;
    };
  }, [message, failure]);
  return { warehouses, loaded, refused };
}
