// The faces tab; face processing and the face groups come with the faces work.
import { Card, EmptyState } from '../../../ui';

export function FacesTab(_props: { eventId: string }) {
  return (
    <Card>
      <EmptyState icon="users" title="Faces" description="Face processing is not available in this build yet." />
    </Card>
  );
}
