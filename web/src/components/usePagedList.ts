import { App } from 'antd';
import { createElement, useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import type { PageData } from '../api/product';
import { LoadFailed } from '../shell/StatusPages';

export interface PagedQuery {
  page: number;
  page_size: number;
  keyword: string;
}

/** Shows a list total the way every list of the shop does. */
export const showTotal = (total: number) => `共 ${total} 条`;

/** Items of a list answer; a null or missing list is an empty one. */
export function itemsOf<T>(data: { items?: T[] | null } | null | undefined): T[] {
  return Array.isArray(data?.items) ? (data.items as T[]) : [];
}

/**
 * A server-paged list: page, size and keyword live here, and every change of
 * them (or of `deps`) reads the page again. Failures toast the server's message.
 */
export function usePagedList<T>(
  fetcher: (q: PagedQuery) => Promise<{ data: PageData<T> | null }>,
  fallback: string,
  deps: unknown[] = [],
  initialSize = 20,
) {
  const { message } = App.useApp();
  const [query, setQuery] = useState<PagedQuery>({ page: 1, page_size: initialSize, keyword: '' });
  const [items, setItems] = useState<T[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  // The last load failed: the table says so instead of showing an empty list it never read.
  const [failed, setFailed] = useState(false);
  const fetchRef = useRef(fetcher);
  fetchRef.current = fetcher;
  const seq = useRef(0);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const res = await fetchRef.current(query);
      if (mine !== seq.current) return;
      setItems(itemsOf(res.data));
      setTotal(Number(res.data?.total ?? 0) || 0);
      setFailed(false);
    } catch (err) {
      if (mine === seq.current) {
        setFailed(true);
        message.error(errorText(err, fallback));
      }
    } finally {
      if (mine === seq.current) setLoading(false);
    }
    // The caller's deps, passed on as useCallback's own are.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, message, fallback, ...deps]);

  useEffect(() => {
    void load();
  }, [load]);

  const setKeyword = useCallback((keyword: string) => setQuery((q) => ({ ...q, keyword, page: 1 })), []);
  const resetPage = useCallback(() => setQuery((q) => ({ ...q, page: 1 })), []);

  const pagination = {
    current: query.page,
    pageSize: query.page_size,
    total,
    showSizeChanger: true,
    showTotal,
    onChange: (page: number, page_size: number) =>
      setQuery((q) => ({ ...q, page: page_size !== q.page_size ? 1 : page, page_size })),
  };

  const locale = failed
    ? {
        emptyText: createElement(LoadFailed, { text: `${fallback}，列表未能读取。`, onRetry: () => void load() }),
      }
    : undefined;

  return { query, items, total, loading, failed, locale, reload: load, setKeyword, resetPage, pagination };
}

/** Rows of an unpaged list answer (null means none). */
export function rowsOf<T>(data: T[] | null | undefined): T[] {
  return Array.isArray(data) ? data : [];
}
