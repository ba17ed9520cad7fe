// The upload tab; the folder and file pickers with the queue's progress come with the uploader work.
import { Card, EmptyState } from '../../../ui';

type Props = { eventId: string; onUploadComplete?: () => void };

export function PhotoUploader(_props: Props) {
  return (
    <Card>
      <EmptyState icon="upload" title="Uploads" description="The photo uploader is not available in this build yet." />
    </Card>
  );
}
