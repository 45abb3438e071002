import { App, Button, Upload } from 'antd';
import { useState } from 'react';
import { errorText } from '../api/errors';
import { importSummary, type ImportResult } from '../api/transfer';

interface Props {
  /** Downloads the CSV file of the list as it is filtered now. */
  onExport: () => Promise<void>;
  /** Posts the chosen file; the answer is the import result. */
  onImport: (file: File) => Promise<{ data?: ImportResult | null }>;
  /** Runs after an import that created anything. */
  onImported?: () => void;
}

/** The "导入" and "导出" buttons of a master-data list (CSV files). */
export default function CsvTransferButtons({ onExport, onImport, onImported }: Props) {
  const { message, modal } = App.useApp();
  const [exporting, setExporting] = useState(false);
  const [importing, setImporting] = useState(false);

  const doExport = async () => {
    setExporting(true);
    try {
      await onExport();
      message.success('导出成功');
    } catch (err) {
      message.error(errorText(err, '导出失败'));
    } finally {
      setExporting(false);
    }
  };

  const doImport = async (file: File) => {
    setImporting(true);
    try {
      const res = await onImport(file);
      const sum = importSummary(res.data);
      if (sum.ok) {
        message.success(sum.text);
      } else {
        modal.warning({ title: sum.text, content: sum.failures.join('\n') });
      }
      if ((res.data?.success ?? 0) > 0) onImported?.();
    } catch (err) {
      message.error(errorText(err, '导入失败'));
    } finally {
      setImporting(false);
    }
  };

  return (
    <>
      <Upload
        accept=".csv,text/csv"
        showUploadList={false}
        beforeUpload={(file) => {
          void doImport(file as File);
          return false;
        }}
      >
        <Button loading={importing}>导入</Button>
      </Upload>
      <Button loading={exporting} onClick={() => void doExport()}>
        导出
      </Button>
    </>
  );
}
