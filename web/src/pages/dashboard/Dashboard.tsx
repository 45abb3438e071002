import UpgradeBanner from '../../desktop/UpgradeBanner';
import PagePlaceholder from '../PagePlaceholder';

/** The dashboard comes with the shell (not lazily loaded). */
export default function Dashboard() {
  return (
    <div>
      <UpgradeBanner />
      <PagePlaceholder title="经营看板" />
    </div>
  );
}
