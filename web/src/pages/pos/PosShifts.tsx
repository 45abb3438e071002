import PagePlaceholder from '../PagePlaceholder';

export default function PosShifts() {
  return <PagePlaceholder title="班次管理" />;
}
