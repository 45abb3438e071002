import { ArrowLeftOutlined } from '@ant-design/icons';
import {
  App,
  Button,
  Card,
  Col,
  Descriptions,
  Empty,
  Input,
  InputNumber,
  Popconfirm,
  Row,
  Space,
  Spin,
  Statistic,
  Table,
  Tabs,
  Typography,
} from 'antd';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useNavigate, useParams, useSearchParams } from 'react-router-dom';
import { errorText } from '../../api/errors';
import {
  finalizeStocktake,
  getStocktake,
  getStocktakeDiff,
  saveStocktakeLines,
  type CountDetail,
  type CountLine,
  type DiffItem,
} from '../../api/stocktake';
import { orDash } from '../../components/tags';
import { showTotal } from '../../components/usePagedList';
import { CountStatusTag } from './Stocktakes';
import {
  actualOf,
  countFigures,
  diffOf,
  finalizeMessage,
  formatDiff,
  pendingBody,
  setPending,
  type Pending,
} from './stocktakeLogic';
import { showStamp } from '../../utils/time';
import { formatQty } from '../../utils/format';
import { TONE } from '../../utils/tones';

const diffStyle = (n: number) => ({ color: n > 0 ? TONE.success : n < 0 ? TONE.danger : undefined });

export default function StocktakeDetail() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const { id = '' } = useParams();
  const [search, setSearch] = useSearchParams();
  const [detail, setDetail] = useState<CountDetail | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [loading, setLoading] = useState(false);
  const [pending, setPendingMap] = useState<Pending>(new Map());
  const [edited, setEdited] = useState<Set<string>>(new Set());
  const [filter, setFilter] = useState('');
  const [saving, setSaving] = useState(false);
  const [finalizing, setFinalizing] = useState(false);
  const [diff, setDiff] = useState<DiffItem[] | null>(null);
  const [diffLoading, setDiffLoading] = useState(false);
  const tab = search.get('tab') === 'diff' ? 'diff' : 'lines';

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await getStocktake(id);
      setDetail(res.data?.header ? res.data : null);
      setPendingMap(new Map());
    } catch (err) {
      message.error(errorText(err, '加载失败'));
      setDetail(null);
    } finally {
      setLoading(false);
      setLoaded(true);
    }
  }, [id, message]);

  useEffect(() => {
    setEdited(new Set());
    setDiff(null);
    void load();
  }, [load]);

  const header = detail?.header;
  const draft = Number(header?.status) === 0;
  const finalised = !!header && !draft;

  useEffect(() => {
    if (!finalised || diff !== null) return;
    let alive = true;
    setDiffLoading(true);
    getStocktakeDiff(id)
      .then((r) => alive && setDiff(Array.isArray(r.data?.items) ? r.data.items : []))
      .catch((err) => alive && message.error(errorText(err, '加载差异报告失败')))
      .finally(() => alive && setDiffLoading(false));
    return () => {
      alive = false;
    };
  }, [finalised, diff, id, message]);

  const lines = useMemo(() => detail?.lines ?? [], [detail]);
  const shown = useMemo(() => {
    const k = filter.trim().toLowerCase();
    if (!k) return lines;
    return lines.filter(
      (l) => (l.product_name ?? '').toLowerCase().includes(k) || (l.product_code ?? '').toLowerCase().includes(k),
    );
  }, [lines, filter]);
  const figures = countFigures(lines, pending, edited);

  const save = async () => {
    const body = pendingBody(pending);
    if (body.length === 0) return;
    setSaving(true);
    try {
      await saveStocktakeLines(id, body);
      message.success(`已保存 ${body.length} 行`);
      await load();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const finalize = async () => {
    setFinalizing(true);
    try {
      const res = await finalizeStocktake(id);
      message.success({ content: finalizeMessage(res.data), duration: 6 });
      setDiff(null);
      await load();
      setSearch({ tab: 'diff' }, { replace: true });
    } catch (err) {
      message.error(errorText(err, '完成失败'));
    } finally {
      setFinalizing(false);
    }
  };

  if (!loaded) return <Card loading />;
  if (!header) {
    return (
      <Card>
        <Button icon={<ArrowLeftOutlined />} onClick={() => navigate('/inventory/stocktake')}>
          返回
        </Button>
        <Empty description="盘点单不存在" />
      </Card>
    );
  }

  const lineColumns = [
    { title: '商品编码', dataIndex: 'product_code', render: orDash },
    { title: '商品名称', dataIndex: 'product_name', render: orDash },
    { title: '账面数量', dataIndex: 'system_qty', align: 'right' as const, render: formatQty },
    {
      title: '实盘数量',
      key: 'actual',
      align: 'right' as const,
      render: (_: unknown, l: CountLine) =>
        draft ? (
          <InputNumber
            min={0}
            size="small"
            value={actualOf(l, pending)}
            onChange={(v) => {
              setPendingMap((p) => setPending(p, l, v === null ? 0 : Number(v)));
              setEdited((e) => new Set(e).add(l.id));
            }}
          />
        ) : (
          actualOf(l, pending)
        ),
    },
    {
      title: '差异',
      key: 'diff',
      align: 'right' as const,
      render: (_: unknown, l: CountLine) => {
        const d = diffOf(l, pending);
        return <span style={diffStyle(d)}>{formatDiff(d)}</span>;
      },
    },
  ];

  const diffColumns = [
    { title: '商品编码', dataIndex: 'product_code', render: orDash },
    { title: '商品名称', dataIndex: 'product_name', render: orDash },
    { title: '账面数', dataIndex: 'system_qty', align: 'right' as const, render: formatQty },
    { title: '实盘数', dataIndex: 'actual_qty', align: 'right' as const, render: formatQty },
    {
      title: '差异',
      dataIndex: 'diff_qty',
      align: 'right' as const,
      render: (d: number) => <span style={diffStyle(Number(d))}>{formatDiff(d)}</span>,
    },
  ];

  return (
    <Card>
      <Spin spinning={loading}>
        <Space className="tq-page-head" wrap>
          <Space>
            <Button icon={<ArrowLeftOutlined />} onClick={() => navigate('/inventory/stocktake')}>
              返回
            </Button>
            <Typography.Title level={4} className="tq-flush">
              盘点单 {header.count_no}
            </Typography.Title>
            <CountStatusTag status={header.status} />
          </Space>
          {draft && (
            <Space>
              <Button disabled={pending.size > 0} onClick={() => void load()}>
                刷新
              </Button>
              <Button type="primary" loading={saving} disabled={pending.size === 0} onClick={save}>
                保存录入 {pending.size > 0 ? `(${pending.size})` : ''}
              </Button>
              {pending.size > 0 ? (
                <Button danger onClick={() => message.warning('有未保存的录入，请先保存')}>
                  完成盘点
                </Button>
              ) : (
                <Popconfirm
                  title="确认完成盘点？"
                  description="完成后盘点单将变为只读不可修改，请确认所有商品实盘数量已录入正确。"
                  okText="确认完成"
                  onConfirm={finalize}
                >
                  <Button danger loading={finalizing}>
                    完成盘点
                  </Button>
                </Popconfirm>
              )}
            </Space>
          )}
        </Space>
        <Descriptions size="small" column={4} className="tq-below-l">
          <Descriptions.Item label="仓库">{orDash(header.warehouse_name)}</Descriptions.Item>
          <Descriptions.Item label="操作人">{orDash(header.operator_name)}</Descriptions.Item>
          <Descriptions.Item label="创建时间">{showStamp('stocktake', 'created_at', header.created_at)}</Descriptions.Item>
          <Descriptions.Item label="备注">{orDash(header.remark)}</Descriptions.Item>
        </Descriptions>
        <Row gutter={16} className="tq-below-l">
          <Col span={6}>
            <Statistic title="明细行数" value={figures.lines} />
          </Col>
          <Col span={6}>
            <Statistic title="已录入" value={figures.entered} suffix={`/ ${figures.lines}`} />
          </Col>
          <Col span={6}>
            <Statistic
              title="差异商品数"
              value={figures.differing}
              valueStyle={figures.differing > 0 ? { color: TONE.caution } : undefined}
            />
          </Col>
          <Col span={6}>
            <Statistic
              title="未保存修改"
              value={figures.pending}
              valueStyle={figures.pending > 0 ? { color: TONE.danger } : undefined}
            />
          </Col>
        </Row>
        <Tabs
          activeKey={tab === 'diff' && finalised ? 'diff' : 'lines'}
          onChange={(k) => setSearch(k === 'diff' ? { tab: 'diff' } : {}, { replace: true })}
          items={[
            {
              key: 'lines',
              label: '盘点明细',
              children: (
                <>
                  <Input.Search
                    allowClear
                    placeholder="搜索商品 (名称/编码)"
                    style={{ width: 260, marginBottom: 12 }}
                    onChange={(e) => setFilter(e.target.value)}
                  />
                  <Table<CountLine>
                    rowKey="id"
                    size="small"
                    columns={lineColumns}
                    dataSource={shown}
                    pagination={{ defaultPageSize: 50, showSizeChanger: true, showTotal }}
                  />
                </>
              ),
            },
            {
              key: 'diff',
              label: diff ? `差异报告 (${diff.length})` : '差异报告',
              disabled: !finalised,
              children: (
                <Spin spinning={diffLoading}>
                  {diff && diff.length === 0 ? (
                    <Empty description="无差异" />
                  ) : (
                    <Table<DiffItem>
                      rowKey="product_id"
                      size="small"
                      columns={diffColumns}
                      dataSource={diff ?? []}
                      pagination={{
                        defaultPageSize: 50,
                        showSizeChanger: true,
                        showTotal: (t: number) => `共 ${t} 条差异`,
                      }}
                    />
                  )}
                </Spin>
              ),
            },
          ]}
        />
      </Spin>
    </Card>
  );
}
