import { DownloadOutlined, ReloadOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, Col, DatePicker, Empty, Input, Row, Select, Space, Table, TreeSelect, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import dayjs, { type Dayjs } from 'dayjs';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { getCategoryTree, type CategoryNode } from '../../api/product';
import { listWarehouses, type Warehouse } from '../../api/warehouse';
import { REPORT_NOTES, STOCK_PAGES, UNDATED, compareCells, exportKeyFor, formatCell, formatFigure } from './catalogue';
import { downloadReport } from '../../api/report';
import { getReport, type ReportParams, type ReportResult } from './reportApi';

export interface ReportViewerProps {
  reportKey: string;
  title: string;
  exportKey: string;
}

const CARD_COLORS = ['#1677ff', '#52c41a', '#e8852e', '#722ed1', '#13c2c2', '#eb2f96'];

const DIMENSIONS: Record<string, { value: string; label: string }[]> = {
  sales_summary: [
    { value: 'day', label: '按天' },
    { value: 'product', label: '按商品' },
    { value: 'category', label: '按分类' },
    { value: 'customer', label: '按客户' },
  ],
  purchase_summary: [
    { value: 'supplier', label: '按供应商' },
    { value: 'product', label: '按商品' },
  ],
};

interface TreeOption {
  value: string;
  title: string;
  children?: TreeOption[];
}

function toTree(nodes: CategoryNode[] | null | undefined): TreeOption[] {
  return (nodes ?? []).map((n) => ({
    value: String(n.id),
    title: n.category_name,
    children: n.children?.length ? toTree(n.children) : undefined,
  }));
}

type Range = [Dayjs, Dayjs] | null;

export default function ReportViewer({ reportKey, title, exportKey }: ReportViewerProps) {
  const { message } = App.useApp();
  const dated = !UNDATED.has(reportKey);
  const stockPage = STOCK_PAGES.has(reportKey);
  const [range, setRange] = useState<Range>(() => (dated ? [dayjs().subtract(30, 'day'), dayjs()] : null));
  const [dimension, setDimension] = useState<string | undefined>();
  const [warehouseId, setWarehouseId] = useState<string | undefined>();
  const [categoryId, setCategoryId] = useState<string | undefined>();
  const [keywordText, setKeywordText] = useState('');
  const [keyword, setKeyword] = useState('');
  const [warehouses, setWarehouses] = useState<Warehouse[]>([]);
  const [tree, setTree] = useState<TreeOption[]>([]);
  const [result, setResult] = useState<ReportResult | null>(null);
  const [loading, setLoading] = useState(false);
  const [exporting, setExporting] = useState(false);

  useEffect(() => {
    if (!stockPage) return;
    listWarehouses()
      .then((r) => setWarehouses(r.data ?? []))
      .catch(() => undefined);
    getCategoryTree()
      .then((r) => setTree(toTree(r.data)))
      .catch(() => undefined);
  }, [stockPage]);

  const dateParams = useCallback((): ReportParams => {
    if (!range) return {};
    return { from: range[0].format('YYYY-MM-DD'), to: range[1].format('YYYY-MM-DD') };
  }, [range]);

  const load = useCallback(async () => {
    const params: ReportParams = { ...dateParams() };
    if (dimension) params.dimension = dimension;
    if (stockPage) {
      if (warehouseId) params.warehouse_id = warehouseId;
      if (categoryId) params.category_id = categoryId;
      if (keyword.trim()) params.keyword = keyword.trim();
    }
    setLoading(true);
    try {
      const r = await getReport(reportKey, params);
      setResult(r.data);
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [dateParams, dimension, stockPage, warehouseId, categoryId, keyword, reportKey, message]);

  useEffect(() => {
    void load();
  }, [load]);

  const doExport = async () => {
    const params: ReportParams = { report: exportKeyFor(reportKey, exportKey, dimension), ...dateParams() };
    if (stockPage) {
      if (warehouseId) params.warehouse_id = warehouseId;
      if (categoryId) params.category_id = categoryId;
    }
    setExporting(true);
    try {
      await downloadReport(params);
    } catch (err) {
      message.error(errorText(err, '导出失败'));
    } finally {
      setExporting(false);
    }
  };

  const headers = result?.headers ?? [];
  const kinds = result?.column_kinds ?? [];
  // Narrow reports give every column at least 120 px, wide ones size them to their content; no column
  // is ever cut below its content, and the table scrolls sideways instead.
  const wide = headers.length >= 10;
  const columns: ColumnsType<Record<string, unknown>> = headers.map((h, i) => ({
    title: h,
    dataIndex: String(i),
    key: String(i),
    align: i === 0 ? 'left' : 'right',
    width: wide ? undefined : 120,
    className: 'tq-report-cell',
    render: (v: unknown) => formatCell(reportKey, i, kinds[i], v),
    sorter: (a, b) => compareCells(a[String(i)], b[String(i)]),
  }));
  const data = (result?.rows ?? []).map((row, k) => {
    const rec: Record<string, unknown> = { key: k };
    row.forEach((cell, i) => {
      rec[String(i)] = cell;
    });
    return rec;
  });
  const summary = Object.entries(result?.summary ?? {});

  return (
    <Card
      className="tq-report-viewer"
      title={result?.title || title}
      extra={
        <Space wrap>
          {DIMENSIONS[reportKey] && (
            <Select
              allowClear
              placeholder="维度"
              style={{ width: 120 }}
              value={dimension}
              onChange={(v) => setDimension(v)}
              options={DIMENSIONS[reportKey]}
            />
          )}
          {stockPage && (
            <>
              <Select
                allowClear
                placeholder="仓库"
                style={{ width: 140 }}
                value={warehouseId}
                onChange={(v) => setWarehouseId(v)}
                options={warehouses.map((w) => ({ value: String(w.id), label: w.warehouse_name }))}
              />
              <TreeSelect
                allowClear
                showSearch
                treeNodeFilterProp="title"
                treeDefaultExpandAll
                placeholder="分类"
                style={{ width: 160 }}
                value={categoryId}
                onChange={(v) => setCategoryId(v)}
                treeData={tree}
              />
              <Input.Search
                allowClear
                placeholder="商品名/编码"
                style={{ width: 180 }}
                value={keywordText}
                onChange={(e) => {
                  setKeywordText(e.target.value);
                  setKeyword(e.target.value);
                }}
                onSearch={() => void load()}
              />
            </>
          )}
          {dated && (
            <DatePicker.RangePicker
              value={range}
              onChange={(v) => setRange(v && v[0] && v[1] ? [v[0], v[1]] : null)}
            />
          )}
          <Button icon={<ReloadOutlined />} onClick={() => void load()}>
            刷新
          </Button>
          <Button type="primary" icon={<DownloadOutlined />} loading={exporting} onClick={() => void doExport()}>
            导出
          </Button>
        </Space>
      }
    >
      {summary.length > 0 && (
        <Row gutter={[12, 12]} className="tq-below-l">
          {summary.map(([k, v], i) => (
            <Col key={k} xs={12} sm={8} md={6} lg={4}>
              <Card size="small" style={{ borderTop: `3px solid ${CARD_COLORS[i % CARD_COLORS.length]}` }}>
                <Typography.Text type="secondary">{k}</Typography.Text>
                <div style={{ color: CARD_COLORS[i % CARD_COLORS.length], fontSize: 20, fontWeight: 600 }}>
                  {formatFigure(v)}
                </div>
              </Card>
            </Col>
          ))}
        </Row>
      )}
      {REPORT_NOTES[reportKey] && (
        <Alert className="tq-report-note tq-below-m" type="info" showIcon  message={REPORT_NOTES[reportKey]} />
      )}
      {headers.length === 0 && !loading ? (
        <Empty description="暂无报表数据" />
      ) : (
        <Table
          size="small"
          loading={loading}
          columns={columns}
          dataSource={data}
          tableLayout="auto"
          scroll={{ x: 'max-content' }}
          // The sideways scrollbar stays in view above the footer while the table's bottom is below it.
          sticky={{ offsetScroll: 40 }}
          pagination={data.length > 50 ? { defaultPageSize: 50, showSizeChanger: true } : false}
        />
      )}
    </Card>
  );
}
